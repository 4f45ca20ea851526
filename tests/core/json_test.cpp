/*
 * Checks strict JSON parsing, reading JSON from a file, dumping, and the lookups that fetch one
 * field from a document. Parsing and reading hand back a result that holds either a value or an
 * error, so the tests assert on it before they dereference it. The field lookups report no error:
 * an absent key, a value of the wrong type and a document that is no object all give an empty
 * answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

TEST(StrictJson, AcceptsAndRejects) {
  struct Case {
    std::string text;
    // Limits count nesting levels: with duplicates_max_depth = 1 the repeated `b` in
    // {"a":{"b":1,"b":2}} sits in the second object level and passes, while without that limit it
    // is rejected.
    JsonReadOptions opts;
    bool ok;
    std::string error_part;
  } cases[] = {
      {R"({"a":1})", {}, true, ""},
      {"  [1,2]\n ", {}, true, ""},
      {R"({"a":1} x)", {}, false, "parse error"},
      {"", {}, false, "parse error"},
      {"   ", {}, false, "parse error"},
      {R"({"a":1,"a":2})", {}, true, ""},
      {R"({"a":1,"a":2})", {.reject_duplicates = true}, false, "duplicate field `a`"},
      {R"({"a":{"b":1,"b":2}})", {.reject_duplicates = true, .duplicates_max_depth = 1}, true, ""},
      {R"({"a":{"b":1,"b":2}})", {.reject_duplicates = true}, false, "duplicate field `b`"},
      {std::string(128, '[') + std::string(128, ']'), {.max_depth = 128}, true, ""},
      {std::string(129, '[') + std::string(129, ']'), {.max_depth = 128}, false, "recursion limit"},
      {"\"\xff\"", {}, false, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, c.opts);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The error is read only when parsing did fail, so an input accepted by mistake is reported
    // once by the check above.
    if (!c.ok && r.ok() == false) {
      EXPECT_NE(r.error().render().find(c.error_part), std::string::npos) << r.error().render();
    }
  }
}

TEST(StrictJson, DuplicateKeptLastWhenAllowedAndNumbersKeepTheirKind) {
  auto r = parse_json(R"({"a":1,"a":2,"n":-1,"u":1,"f":1e3})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
  // is_number_integer() also holds for unsigned values, so the second half is what shows that -1
  // was stored as signed.
  EXPECT_TRUE((*r)["n"].is_number_integer() && !(*r)["n"].is_number_unsigned());
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
  EXPECT_TRUE((*r)["f"].is_number_float());
}

TEST(StrictJson, DeepHostileInputFailsWithoutCrashing) {
  // The brackets are never closed, so any error will do; the point is that 200000 levels end in
  // one and do not exhaust the stack.
  std::string deep(200000, '[');
  auto r = parse_json(deep);
  EXPECT_FALSE(r);
}

TEST(ReadJsonFile, ErrorsAndContext) {
  test::TempHome home;
  auto missing = home.root() / "nope.json";
  auto r = read_json_file(missing);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().render().rfind("read " + missing.string() + ": ", 0), 0u) << r.error().render();

  auto blank = home.root() / "blank.json";
  ASSERT_TRUE(write_file_atomic(blank, "  \n"));
  auto b = read_json_file(blank);
  ASSERT_FALSE(b);
  // The file itself was read, so the failure comes from parsing and carries no "read " prefix.
  EXPECT_EQ(b.error().render().find("read "), std::string::npos);

  auto trailing = home.root() / "t.json";
  ASSERT_TRUE(write_file_atomic(trailing, "{} {}"));
  EXPECT_FALSE(read_json_file(trailing));

  auto dir = home.root() / "adir";
  std::filesystem::create_directories(dir);
  auto d = read_json_file(dir);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().render().rfind("read ", 0), 0u);
}

TEST(DumpJson, InvalidUtf8NeverThrows) {
  // The literal is split because `b` is a hex digit and would be taken into the \xff escape. The
  // invalid byte is dumped as U+FFFD, bytes EF BF BD.
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(dump_json(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonFields, AbsentWrongTypeAndNotAnObjectAllMeanAbsent) {
  const Json doc = Json::parse(R"({"s": "text", "e": "", "n": 5, "neg": -1, "big": 18446744073709551615,
                                   "f": 1.5, "t": true, "no": false, "null": null, "o": {"k": "v"}, "a": [1]})");
  struct Case {
    std::string key;
    bool found, text;
    std::optional<uint64_t> u64;
    bool flag;
  } cases[] = {
      {"s", true, true, std::nullopt, false},
      {"e", true, true, std::nullopt, false},
      {"n", true, false, 5, false},
      {"neg", true, false, std::nullopt, false},
      {"big", true, false, 18446744073709551615ull, false},
      {"f", true, false, std::nullopt, false},
      {"t", true, false, std::nullopt, true},
      {"no", true, false, std::nullopt, false},
      {"null", true, false, std::nullopt, false},
      {"o", true, false, std::nullopt, false},
      {"a", true, false, std::nullopt, false},
      {"missing", false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json_find(doc, c.key) != nullptr, c.found);
    // Null stands for both an absent key and a stored null; only json_find tells them apart.
    EXPECT_EQ(json_member(doc, c.key).is_null(), !c.found || c.key == "null");
    EXPECT_EQ(json_has_text(doc, c.key), c.text);
    EXPECT_EQ(json_opt_text(doc, c.key).has_value(), c.text);
    EXPECT_EQ(json_text_ptr(doc, c.key) != nullptr, c.text);
    // doc is const, where operator[] needs an existing key, so it is evaluated only for string
    // rows.
    EXPECT_EQ(json_text(doc, c.key), c.text ? doc[c.key].get<std::string>() : "");
    EXPECT_EQ(json_opt_u64(doc, c.key), c.u64);
    EXPECT_EQ(json_flag(doc, c.key), c.flag);
  }
  EXPECT_EQ(json_text(json_member(doc, "o"), "k"), "v");
  EXPECT_TRUE(json_member(json_member(doc, "missing"), "deeper").is_null());
  // The array holds the very string looked up, which shows that elements are not mistaken for
  // keys.
  for (const Json& not_object : {Json::array({"s"}), Json("s"), Json(), Json(3)}) {
    EXPECT_EQ(json_find(not_object, "s"), nullptr);
    EXPECT_TRUE(json_member(not_object, "s").is_null());
    EXPECT_EQ(json_text(not_object, "s"), "");
    EXPECT_FALSE(json_opt_u64(not_object, "s"));
    EXPECT_FALSE(json_flag(not_object, "s"));
  }
}
