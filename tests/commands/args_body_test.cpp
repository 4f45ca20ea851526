// Reading a call's argument text: the one reader behind the window's intake
// and the test dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <variant>

#include "commands/args_body.hpp"
#include "commands/invocation.hpp"
#include "contract/args/social.hpp"
#include "settings/settings.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace {

// One body to read and the outcome expected for it. The body is a std::string because the deeply
// nested ones are built at run time.
struct BodyCase {
  const char* what;
  const char* command;
  std::string body;
  // The error in English, or "" when the body reads.
  const char* error;
};

// read_command_args takes no language, so the wording of a refusal depends on this setting and it
// has to be made first. A failed ASSERT leaves this helper but not the test that called it.
void set_language(test::TempHome& home, const char* language) {
  ASSERT_TRUE(home.settings().update([&](Settings& s) { s.language = language; }));
}

// Builds an object whose "params" holds the given number of nested arrays. The object is a level
// of its own, so 127 arrays make 128 levels, which still reads, and 128 arrays make 129, which
// does not.
std::string deep_body(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "[", close += "]";
  return R"({"params":)" + open + close + "}";
}

}  // namespace

TEST(ArgsBody, RefusesWhatTheDefaultReaderWouldKeep) {
  test::TempHome home;
  set_language(home, "en");
  const BodyCase cases[] = {
      {"empty body", "log_path", "", ""},
      {"empty object", "log_path", " {} ", ""},
      {"nested record", "clips_trim", R"({"req":{"path":"a.mp4","start":1,"end":2}})", ""},
      {"repeated argument", "clips_trim", R"({"req":{},"req":{"path":"a.mp4"}})",
       "invalid args `req` for command `clips_trim`: the key is repeated"},
      {"repeated key inside a record", "clips_trim", R"({"req":{"path":"a.mp4","start":1,"start":0}})",
       "invalid args `req` for command `clips_trim`: the key `start` is repeated"},
      {"repeated key two levels down", "veltrama_call", R"({"method":"m","params":{"a":[{"b":1,"b":2}]}})",
       "invalid args `params` for command `veltrama_call`: the key `b` is repeated"},
      {"escaped key equal to another", "clips_trim", R"({"req":1,"r\u0065q":2})",
       "invalid args `req` for command `clips_trim`: the key is repeated"},
      {"brackets and quotes inside strings", "veltrama_call", R"({"method":"a}]\"{[","params":{"x":"]"}})", ""},
      {"not an object", "log_path", "[1]", "invalid args for command log_path"},
      {"text after the object", "log_path", "{} x", "invalid args for command log_path"},
      {"two objects", "log_path", "{}{}", "invalid args for command log_path"},
      {"malformed value", "clips_trim", R"({"req":{"a":}})", "invalid args for command clips_trim"},
      {"unbalanced value", "clips_trim", R"({"req":[1}, "x":2]})", "invalid args for command clips_trim"},
      {"unterminated string", "clips_trim", R"({"req":"abc})", "invalid args for command clips_trim"},
      {"missing colon", "clips_trim", R"({"req" 1})", "invalid args for command clips_trim"},
      {"trailing comma", "clips_trim", R"({"req":1,})", "invalid args for command clips_trim"},
      {"depth at the limit", "veltrama_call", deep_body(127), ""},
      {"depth over the limit", "veltrama_call", deep_body(128), "invalid args for command veltrama_call"},
      {"deep nesting never exhausts the stack", "veltrama_call", deep_body(200000),
       "invalid args for command veltrama_call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = read_command_args(c.command, c.body);
    // An empty error marks a body that must read, and the result is an object even when the body
    // was empty.
    if (*c.error == '\0') {
      ASSERT_TRUE(args.ok()) << args.error().render();
      EXPECT_TRUE(args->is_object());
    } else {
      ASSERT_FALSE(args.ok()) << args->dump();
      EXPECT_EQ(args.error().render(), c.error);
    }
  }
  // Values come through unchanged.
  auto args = read_command_args("clips_trim", R"({"req":{"path":"a\u00e9.mp4","start":1.5,"end":null}})");
  ASSERT_TRUE(args.ok());
  // The escape is decoded to é, 1.5 stays a fraction and the null stays a member; it is not
  // dropped as if "end" were absent.
  EXPECT_EQ((*args)["req"], (Json{{"path", "a\u00e9.mp4"}, {"start", 1.5}, {"end", nullptr}}));
}

// The same three refusals under the Czech setting: a key repeated inside a record, a repeated
// argument and malformed text. Here a repeated argument is named as the key, while a nested one is
// given with its argument.
TEST(ArgsBody, TheRefusalsSpeakTheUsersLanguage) {
  test::TempHome home;
  set_language(home, "cs");
  auto args = read_command_args("clips_trim", R"({"req":{"path":"a","path":"b"}})");
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().render(), "Neplatné argumenty `req` příkazu `clips_trim`: klíč `path` je uveden dvakrát");
  args = read_command_args("clips_trim", R"({"req":1,"req":1})");
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().render(), "Neplatné argumenty příkazu `clips_trim`: klíč `req` je uveden dvakrát");
  args = read_command_args("clips_trim", "{");
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().render(), "Neplatné argumenty příkazu clips_trim");
}

// Reading and decoding are separate steps. The reader turns a well-formed list of numbers from 0
// to 255 into bytes and leaves other JSON values as they are; decode_args then refuses those with
// the command's own message.
TEST(ArgsBody, ByteListsBecomeBytesAndEverythingElseKeepsTheCommandsRefusal) {
  test::TempHome home;
  set_language(home, "en");
  struct ByteCase {
    std::string data;
    // The bytes, or the argument error the command answers.
    std::variant<std::vector<uint8_t>, std::string> want;
  };
  const std::string refused = "invalid args `data` for command `social_upload_bytes`: ";
  // The edges are 255, which fits, and 256 and -1, which do not. 1e2 is a whole number in value,
  // but JSON reads it as floating point, so it is refused as `100.0`. Spaces, tabs and line breaks
  // between the numbers are allowed.
  const ByteCase cases[] = {
      {"[]", std::vector<uint8_t>{}},
      {"[0,1,255]", std::vector<uint8_t>{0, 1, 255}},
      {" [ 137 , 80,\n78\t,71 ] ", std::vector<uint8_t>{137, 80, 78, 71}},
      {"[1,256]", refused + "invalid value: integer `256`, expected u8"},
      {"[-1]", refused + "invalid value: integer `-1`, expected u8"},
      {"[1000]", refused + "invalid value: integer `1000`, expected u8"},
      {"[1.5]", refused + "invalid type: floating point `1.5`, expected u8"},
      {"[1e2]", refused + "invalid type: floating point `100.0`, expected u8"},
      {"[\"1\"]", refused + "invalid type: string \"1\", expected u8"},
      {"\"abc\"", refused + "invalid type: string \"abc\", expected a sequence"},
      {"null", refused + "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto args = read_command_args("social_upload_bytes", R"({"name":"a.png","data":)" + c.data + "}");
    // Reading succeeds for the bad lists too; a failure here would mean that the reader had taken
    // over the command's refusal.
    ASSERT_TRUE(args.ok()) << args.error().render();
    // Outlives inv, whose unanswered responder still answers as it goes.
    std::optional<std::string> rejected;
    Invocation inv;
    inv.args = std::move(*args);
    // decode_args reports through the responder and not through its return value. The text arrives
    // as JSON, so it is parsed to get rid of the quotes and escapes.
    inv.responder = Responder([&](bool ok, std::string text) {
      if (!ok) rejected = nlohmann::json::parse(text).get<std::string>();
    });
    auto a = decode_args<args::SocialUploadBytes>(inv);
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&c.want)) {
      ASSERT_TRUE(a.has_value()) << rejected.value_or("");
      EXPECT_EQ(a->data, *bytes);
    } else {
      EXPECT_FALSE(a.has_value());
      // value_or turns a missing answer into an ordinary mismatch, where reading an empty optional
      // would be undefined.
      EXPECT_EQ(rejected.value_or(""), std::get<std::string>(c.want));
    }
  }
  // JSON itself forbids leading zeros, so such a list is no list at all.
  EXPECT_FALSE(read_command_args("social_upload_bytes", R"({"name":"a.png","data":[01]})").ok());
  // A list of small integers under an argument that is not bytes stays a list.
  auto ints = read_command_args("clips_trim", R"({"req":[1,2]})");
  ASSERT_TRUE(ints.ok());
  // The conversion depends on the argument's declared type and not on the look of the list, since
  // [1,2] would fit into bytes as well.
  EXPECT_TRUE((*ints)["req"].is_array());
  // Bytes arguments of other commands are read the same way.
  auto png = read_command_args("save_png", R"({"path":"/x.png","data":[1,2]})");
  ASSERT_TRUE(png.ok());
  // Bytes are held in the JSON library's binary type, which tells them apart from an array of
  // numbers.
  EXPECT_TRUE((*png)["data"].is_binary());
}

// Keys come out decoded, values as their source text without the spaces around them. Both "id"
// members survive, which is what lets a caller notice a repeated key. The "]" inside the string
// must not end the array, so its value is the whole [1,"]"].
TEST(ArgsBody, SplitKeepsEveryMemberInOrderWithItsText) {
  auto m = split_json_object(R"( {"id":1, "a\"b" : [1,"]"] ,"args":{"x":{}} ,"id":2} )");
  ASSERT_TRUE(m.ok()) << m.error().render();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "id");
  EXPECT_EQ((*m)[0].value, "1");
  EXPECT_EQ((*m)[1].key, "a\"b");
  EXPECT_EQ((*m)[1].value, R"([1,"]"])");
  EXPECT_EQ((*m)[2].value, R"({"x":{}})");
  EXPECT_EQ((*m)[3].value, "2");
}
