// The PackSpec's text and the share code around it: the exact bytes written,
// what a reader takes from odd specs, and every way a pasted code is refused.
#include <gtest/gtest.h>

#include "content/tracked.hpp"
#include "packs/shared_pack.hpp"
#include "support/fixtures/env.hpp"

using namespace zarvo;
using namespace zarvo::packs;
using instances::ContentKind;

namespace {

// The fixed title is a marker: if the writer ever put titles into the spec, the golden bytes would
// no longer match.
content::Tracked tracked(std::string source, std::string project, std::string version, std::string kind,
                         bool pinned = false) {
  content::Tracked t;
  t.source = std::move(source);
  t.projectId = std::move(project);
  t.versionId = std::move(version);
  t.kind = std::move(kind);
  t.title = "not written";
  t.pinned = pinned;
  return t;
}

// The id and icon are likewise values that the expected text does not contain, so writing either
// would fail the comparison.
instances::Instance instance(std::string name, std::string version, std::string loader) {
  instances::Instance i;
  i.id = "x";
  i.name = std::move(name);
  i.mcVersion = std::move(version);
  i.loader = std::move(loader);
  i.icon = "not written";
  return i;
}

TEST(PackSpec, GoldenBytes) {
  // Keys order the references (modpacks before mods before resourcepacks); a
  // capitalised "CurseForge" is Modrinth's 0; pinned and disabled entries stay.
  content::TrackedRecord rec = {
      {"resourcepacks/x.zip", tracked("curseforge", "1", "2", "resourcepack")},
      {"mods/b.jar", tracked("modrinth", "P1", "V1", "mod", true)},
      {"mods/a.jar", tracked("CurseForge", "238222", "4000", "mod")},
      {"modpacks/m.mrpack", tracked("modrinth", "MP", "MV", "modpack")},
      {"shaderpacks/s.zip", tracked("modrinth", "", "", "shader")},
  };
  // The quotes and the newline must come out as JSON escapes, while the Czech letters stay as raw
  // UTF-8.
  auto inst = instance("Můj \"svět\"\n", "1.21.4", "fabric");
  inst.recordingMode = true;
  // The record is filled out of order on purpose of the check: output follows the path keys, and
  // "modpacks/" sorts before "mods/" because 'p' precedes 's'. Object keys are alphabetical too.
  // Empty ids are still written, as the last reference shows. The backslashes sit in a raw
  // literal, so \n here is two characters.
  EXPECT_EQ(pack_spec_text(build_pack_spec(inst, rec)),
            R"({"c":[[0,"MP","MV","modpack"],[0,"238222","4000","mod"],[0,"P1","V1","mod"],)"
            R"([1,"1","2","resourcepack"],[0,"","","shader"]],"l":"fabric","lv":"","n":"Můj \"svět\"\n","r":true,"v":"1.21.4"})");
  // With nothing tracked, every key is still written: an empty "c", an empty "lv" and a false "r".
  EXPECT_EQ(pack_spec_text(build_pack_spec(instance("V", "1.21.4", "vanilla"), {})),
            R"({"c":[],"l":"vanilla","lv":"","n":"V","r":false,"v":"1.21.4"})");
}

TEST(PackSpec, ReaderDefaultsAndSorting) {
  fixtures::GameFilesEnv env(true);
  // The version is the one key the reader insists on; the rest fall back to the defaults checked
  // below.
  auto plan = read_pack_spec(Json::parse(R"({"v":"1.21.4"})"));
  ASSERT_TRUE(plan) << plan.error().render();
  EXPECT_EQ(plan->draft.name, "Shared instance");
  EXPECT_EQ(plan->draft.icon, "share");
  EXPECT_EQ(plan->draft.loader, "vanilla");
  EXPECT_FALSE(plan->draft.recordingMode);
  EXPECT_TRUE(plan->bulk.empty() && plan->one_by_one.empty());

  // Modrinth references with a version go to bulk, the others to one_by_one, both in spec order.
  // Only the number 1 means CurseForge, so 2 and the string "1" count as Modrinth. "Shader" with a
  // capital falls back to Mod, and an empty version counts as none. "junk" is kept as a Modrinth
  // request with an empty project, and the numeric project in [0,5,"X"] becomes nullopt while its
  // version X survives.
  plan = read_pack_spec(Json::parse(R"({"v":"1.20.1","n":"","l":"fabric","lv":"0.16","r":"true","c":[
      [0,"P","V","mod"], [1,"238222","4000","Shader"], [0,"Q","","shader"], [2,"R","W","modpack"],
      "junk", [0,5,"X"], [1,"9"], ["1","S","T","resourcepack"]]})"));
  ASSERT_TRUE(plan) << plan.error().render();
  // An empty name that is present stays empty; "Shared instance" stands in only when the key is
  // absent.
  EXPECT_EQ(plan->draft.name, "");
  EXPECT_EQ(plan->draft.loaderVersion, "0.16");
  EXPECT_FALSE(plan->draft.recordingMode);  // only the literal true
  // Stops the test on a wrong count, since the lines below index bulk up to 3.
  ASSERT_EQ(plan->bulk.size(), 4u);
  EXPECT_EQ(plan->bulk[0].item, (content::PackContentItem{"V", ContentKind::Mod}));
  EXPECT_EQ(plan->bulk[1].item, (content::PackContentItem{"W", ContentKind::Modpack}));
  EXPECT_EQ(plan->bulk[2].item.version_id, "X");
  EXPECT_EQ(plan->bulk[2].project, std::nullopt);
  EXPECT_EQ(plan->bulk[3].item, (content::PackContentItem{"T", ContentKind::ResourcePack}));
  const std::vector<PackRequest> want = {
      {"curseforge", "238222", "4000", ContentKind::Mod},
      {"modrinth", "Q", std::nullopt, ContentKind::Shader},
      {"modrinth", "", std::nullopt, ContentKind::Mod},
      {"curseforge", "9", std::nullopt, ContentKind::Mod},
  };
  EXPECT_EQ(plan->one_by_one, want);

  // A version that is not a string, a top level that is not an object and an absent version all
  // end in the same error. The spec is read again after the switch to Czech, so the error is both
  // made and rendered in that language.
  for (const char* bad : {R"({"v":5})", "[1,2]", "null", R"({"n":"x"})"}) {
    env.set_language("en");
    auto r = read_pack_spec(Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().render(), "missing version") << bad;
    env.set_language("cs");
    EXPECT_EQ(read_pack_spec(Json::parse(bad)).error().render(), "chybí verze") << bad;
  }
}

TEST(PackSpec, RefusedRequests) {
  fixtures::GameFilesEnv env(true);
  // nullopt means the request may go ahead. A CurseForge request passes with or without a version.
  EXPECT_EQ(refused_request({"modrinth", "AANobbMI", "v1", ContentKind::Mod}), std::nullopt);
  EXPECT_EQ(refused_request({"curseforge", "238222", "4000", ContentKind::Mod}), std::nullopt);
  EXPECT_EQ(refused_request({"curseforge", "238222", std::nullopt, ContentKind::Mod}), std::nullopt);
  // Refused are an empty project, path characters in either id, and CurseForge ids that are not
  // plain decimal numbers; "0123" fails for its leading zero.
  for (const PackRequest& r : std::vector<PackRequest>{{"modrinth", "", std::nullopt, ContentKind::Mod},
                                                       {"modrinth", "../x", std::nullopt, ContentKind::Mod},
                                                       {"modrinth", "P", "a/b", ContentKind::Mod},
                                                       {"curseforge", "abc", std::nullopt, ContentKind::Mod},
                                                       {"curseforge", "0123", std::nullopt, ContentKind::Mod},
                                                       {"curseforge", "1", "x1", ContentKind::Mod}})
    EXPECT_NE(refused_request(r), std::nullopt) << r.project;
  EXPECT_EQ(*refused_request({"modrinth", "../x", std::nullopt, ContentKind::Mod}),
            "Modrinth \"../x\": invalid project id");
}

// Wraps any bytes in a well-formed code, so a test can reach the checks that come after base64 and
// inflation with text that is not valid JSON or UTF-8.
std::string code_of(std::string_view text) { return std::string(kShareCodePrefix) + base64url_encode(deflate_raw(text)); }

TEST(ShareCode, RoundTripIsStableAndTrimmed) {
  fixtures::GameFilesEnv env(true);
  const std::string text = R"({"c":[[0,"P","V","mod"]],"l":"fabric","lv":"","n":"Ž","r":false,"v":"1.21.4"})";
  const std::string code = encode_share_code(text);
  EXPECT_EQ(code, encode_share_code(text));
  ASSERT_TRUE(code.starts_with("ZARVO1:"));
  EXPECT_EQ(code.find_first_of("=+/ "), std::string::npos);
  // 7 is the length of "ZARVO1:".
  const std::string b64 = code.substr(7);
  const std::string ideo = "\xE3\x80\x80";  // U+3000
  // Whitespace is dropped at both ends and between prefix and payload, including U+3000, U+00A0
  // and U+2028. The TORVANE1: prefix is accepted as well.
  for (const std::string& pasted : {code, code + "\n", "   " + code, "ZARVO1: " + b64, "TORVANE1:" + b64,
                                    ideo + " ZARVO1:" + ideo + "\t" + b64 + "\r\n" + ideo,
                                    "\xC2\xA0" + code + "\xE2\x80\xA8"}) {
    auto v = decode_share_code(pasted);
    ASSERT_TRUE(v) << pasted << ": " << v.error().render();
    EXPECT_EQ(dump_json(*v), text);
  }
}

TEST(ShareCode, RefusedCodes) {
  fixtures::GameFilesEnv env(true);
  const std::string good = encode_share_code(R"({"v":"1.21.4"})");
  const std::string b64 = good.substr(7);
  // One byte over the limit, yet valid JSON (spaces, then 1), so size is the only ground for
  // refusal.
  std::string bomb = std::string(kMaxSharedSpecBytes, ' ') + "1";
  std::string cut = deflate_raw(R"({"v":"1.21.4"})");
  // Losing its last three bytes makes the stream end before its final block is complete.
  cut.resize(cut.size() - 3);
  struct Case {
    const char* what;
    std::string code;
    std::string en, cs;  // cs empty: the same text in both languages
  };
  const std::string not_code_en = "That isn't a Zarvo code", not_code_cs = "Tohle není Zarvo kód";
  const std::string corrupt_en = "The code is corrupted", corrupt_cs = "Kód je poškozený";
  // Each entry breaks one layer. Five base64 characters leave 6 spare bits, too few for a byte. In
  // "YR" the R is 010001, whose low four bits should be zero. The bytes ff ff select the reserved
  // deflate block type. A bare prefix inflates zero bytes, hence "incomplete" and not "corrupted".
  const Case cases[] = {
      {"lower-case prefix", "zarvo1:" + b64, not_code_en, not_code_cs},
      {"no prefix", b64, not_code_en, not_code_cs},
      {"padding", good + "=", corrupt_en, corrupt_cs},
      {"plus", "ZARVO1:" + b64.substr(0, 4) + "+" + b64.substr(5), corrupt_en, corrupt_cs},
      {"slash", "ZARVO1:" + b64.substr(0, 4) + "/" + b64.substr(5), corrupt_en, corrupt_cs},
      {"space inside", "ZARVO1:" + b64.substr(0, 4) + " " + b64.substr(4), corrupt_en, corrupt_cs},
      {"bad length", "ZARVO1:AAAAA", corrupt_en, corrupt_cs},
      {"non-zero trailing bits", "ZARVO1:YR", corrupt_en, corrupt_cs},
      {"corrupt deflate", "ZARVO1:" + base64url_encode("\xff\xff"), "corrupt deflate stream", ""},
      {"prefix alone", "ZARVO1:", "incomplete deflate stream", ""},
      {"cut short", "ZARVO1:" + base64url_encode(cut), "incomplete deflate stream", ""},
      {"not UTF-8", code_of("\"\xff\xfe\""), "stream did not contain valid UTF-8", ""},
      {"a bomb", code_of(bomb), corrupt_en, corrupt_cs},
  };
  for (const auto& c : cases) {
    for (bool english : {true, false}) {
      env.set_language(english ? "en" : "cs");
      auto r = decode_share_code(c.code);
      ASSERT_FALSE(r) << c.what;
      // The condition groups as (english || c.cs.empty()), so an entry without Czech text expects
      // the English one in both languages.
      EXPECT_EQ(r.error().render(), english || c.cs.empty() ? c.en : c.cs) << c.what;
    }
  }
  // The JSON reader's own message, naming where it stopped.
  auto r = decode_share_code(code_of("{\n  \"v\": }"));
  ASSERT_FALSE(r);
  // Column 8 of the second line is the closing brace, found where a value was due.
  EXPECT_NE(r.error().render().find("line 2, column 8"), std::string::npos) << r.error().render();
  // Up to the limit is fine; [1,2] decodes (the instance step refuses it).
  bomb.pop_back();
  // Dropping the 1 and overwriting the last space leaves exactly kMaxSharedSpecBytes bytes, still
  // the JSON number 1.
  bomb.back() = '1';
  auto at_limit = decode_share_code(code_of(bomb));
  ASSERT_TRUE(at_limit) << at_limit.error().render();
  EXPECT_EQ(*at_limit, Json(1));
  EXPECT_EQ(*decode_share_code(code_of("[1,2]")), Json::parse("[1,2]"));
}

TEST(ShareCode, Base64Canonical) {
  // Lengths 0 to 4 cover each remainder modulo 3, and so each form of the unpadded last group.
  for (std::string bytes : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd\x00\x01"}) {
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // fb ff splits into 62, 63 and 60, which gives both URL-safe characters, '-' and '_', and then
  // '8'.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("YQ"), "a");
  EXPECT_EQ(base64url_decode("YR"), std::nullopt);
  // Three characters carry 18 bits for 16 bits of data; J is 001001, so its two spare bits are 01
  // and not zero.
  EXPECT_EQ(base64url_decode("YWJ"), std::nullopt);  // "ab" is YWI
  EXPECT_EQ(base64url_decode("YQ=="), std::nullopt);
}

}  // namespace
