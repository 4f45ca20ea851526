/*
 * Checks how an Instance is turned into JSON and back, and how names become ids or are refused.
 * Decoding gives either a record or an error, whose rendered text is compared in full. Encoding
 * has a file form and a command form that differ in layout and key order but must decode to the
 * same record. These are plain functions, so no store or folder is needed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "instances/instance.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using nlohmann::json;

TEST(InstanceRecord, EmptyObjectIsAllDefaults) {
  auto r = decode_instance(json::object());
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, Instance{});
}

TEST(InstanceRecord, DecodingRefusesWrongShapes) {
  struct Case {
    const char* doc;
    const char* error;  // empty: decodes
  };
  // Bounds are tried on both sides: 4294967295 is the largest u32 and decodes, one more is
  // refused. Null is accepted for ramMb but not for name, and an unknown key is skipped whatever
  // its value. The present and the former key of one flag count as a duplicate even when their
  // values differ.
  const Case cases[] = {
      {R"({"ramMb":4096.5})", "invalid type: floating point `4096.5`, expected u32"},
      {R"({"ramMb":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"ramMb":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"ramMb":null,"width":4294967295})", ""},
      {R"({"created":-5,"lastPlayed":9223372036854775807})", ""},
      {R"({"created":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"playtimeSecs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"playtimeSecs":18446744073709551615})", ""},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"lightMode":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"modProfiles":{"a":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"modProfiles":[]})", "invalid type: sequence, expected a map"},
      {R"({"noZarvoMod":true,"noTorvaneMod":false})", "duplicate field `noZarvoMod`"},
      {R"([])", "invalid type: sequence, expected struct Instance"},
      {R"({"whatever":{"deep":[1,2]},"name":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = decode_instance(json::parse(c.doc));
    if (std::string(c.error).empty()) {
      // The message after << is evaluated only when the check fails, so error() isn't called on a
      // good result.
      EXPECT_TRUE(r) << r.error().render();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
}

TEST(InstanceRecord, FormerKeyOfTheCompanionFlagIsRead) {
  auto r = decode_instance(json::parse(R"({"noTorvaneMod":true})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->noZarvoMod);
  // Writing uses the present key alone, so a record read under the former key is converted by its
  // next write.
  auto file = json::parse(instance_file_text(*r));
  EXPECT_TRUE(file["noZarvoMod"].get<bool>());
  EXPECT_FALSE(file.contains("noTorvaneMod"));
}

TEST(InstanceRecord, FileAndCommandForms) {
  Instance i;
  i.id = "a";
  i.name = "Ä \"q\"";
  i.ramMb = 4096;
  // Entered with z before b and x.jar before a.jar: the keys come out sorted, but the order within
  // a list is kept.
  i.modProfiles = {{"z", {}}, {"b", {"x.jar", "a.jar"}}};
  const std::string file = instance_file_text(i);
  EXPECT_EQ(file.back(), '}');
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(file.rfind("{\n  \"created\": 0,", 0), 0u) << file;
  EXPECT_LT(file.find("\"created\""), file.find("\"group\""));
  EXPECT_LT(file.find("\"modProfile\""), file.find("\"modProfiles\""));
  EXPECT_LT(file.find("\"noZarvoMod\""), file.find("\"wrapperCommand\""));
  EXPECT_NE(file.find("\"width\": null"), std::string::npos);
  EXPECT_NE(file.find("\"z\": []"), std::string::npos);

  const std::string cmd = instance_command_json(i);
  EXPECT_EQ(cmd.rfind(R"({"id":"a","name":"Ä \"q\"","icon":"",)", 0), 0u) << cmd;
  // The closing brace is part of the text, so noZarvoMod has to be the last key.
  EXPECT_NE(cmd.find(R"("modProfiles":{"b":["x.jar","a.jar"],"z":[]},"recordingMode":false,"lightMode":false,"noZarvoMod":false})"),
            std::string::npos)
      << cmd;
  // The search starts at the icon key because the name before it contains a space of its own.
  EXPECT_EQ(cmd.find(' ', cmd.find("\"icon\"")), std::string::npos);
  // Both forms read back to the same record.
  EXPECT_EQ(*decode_instance(json::parse(file)), i);
  EXPECT_EQ(*decode_instance(json::parse(cmd)), i);
}

TEST(InstanceRecord, IdsFromNames) {
  // Characters other than ASCII letters and digits become one dash each, and dashes at either end
  // are dropped: "Été 2024" gives "-t--2024" and then "t--2024". If nothing remains, the id is
  // "instance".
  const std::pair<const char*, const char*> cases[] = {
      {"My World!", "my-world"},
      {"Été 2024", "t--2024"},
      {"!!!", "instance"},
      {"", "instance"},
      {"Survival", "survival"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to k
      {"\xC4\xB0stanbul", "i-stanbul"},     // dotted I: i and a combining dot
      {"a\xFF" "b", "a-b"},                  // invalid byte: one character
      {"../../etc", "etc"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(instance_id_base(name), id) << name;
}

TEST(InstanceRecord, SafeNames) {
  // The explicit length 3 keeps the NUL byte inside the string; without it the text would end
  // after the a.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string("a\0b", 3)}) EXPECT_FALSE(is_safe_name(bad)) << bad;
  for (const char* good : {"a", "my-world", "..a", "World 1"}) EXPECT_TRUE(is_safe_name(good)) << good;
}
