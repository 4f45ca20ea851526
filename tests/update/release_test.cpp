// Release checks without the network: version order, the checksum list,
// signatures made by the real minisign tool, and the install kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/fs.hpp"
#include "support/temp_home.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "update/feed.hpp"
#include "update/release.hpp"
#include "update/module.hpp"

using namespace zarvo;
using namespace zarvo::update;
namespace fs = std::filesystem;

// A leading "v" is dropped and reading stops at the first part that is not a number. So "-beta.2"
// adds nothing, its 2 included, while "-2" counts as a fourth number.
TEST(UpdateVersions, NumbersAndOrder) {
  EXPECT_EQ(parse_version_numbers("v1.4.0"), (std::vector<uint64_t>{1, 4, 0}));
  EXPECT_EQ(parse_version_numbers("1.3.0-beta.2"), (std::vector<uint64_t>{1, 3, 0}));
  EXPECT_EQ(parse_version_numbers("1.3.0-2"), (std::vector<uint64_t>{1, 3, 0, 2}));
  // The first number is 2^64, one more than uint64_t holds. The whole result becomes empty; it
  // neither wraps to 0 nor keeps the 1 that follows.
  EXPECT_EQ(parse_version_numbers("18446744073709551616.1"), std::vector<uint64_t>{});
  EXPECT_TRUE(parse_version_numbers("").empty());

  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // The numbers decide first: "1.3.0-1" reads as 1,3,0,1 and beats 1,3,0, while "1.3" and "01.3.0"
  // do not beat "1.3.0". An offer that is itself a pre-release of the running numbers is not
  // newer, and dev.5 does not beat dev.4 here. channel_applies is the check that tells such
  // versions apart.
  const Case cases[] = {
      {"1.4.0", "1.3.0", true},       {"v1.3.1", "1.3.0", true},      {"1.3.0.1", "1.3.0", true},
      {"1.3.0-1", "1.3.0", true},     {"1.3.0", "1.3.0", false},      {"1.3.0-rc1", "1.3.0", false},
      {"1.3", "1.3.0", false},        {"01.3.0", "1.3.0", false},     {"1.2.9", "1.3.0", false},
      {"", "1.3.0", false},
      // A running pre-release is older than the release of its numbers.
      {"1.3.0", "1.3.0-dev.4", true}, {"v1.3.0", "1.3.0-rc1", true},  {"1.3.0-dev.5", "1.3.0-dev.4", false},
      {"1.3.0", "1.3.0-2", false},    {"1.2.9", "1.3.0-dev.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

TEST(UpdateChecksums, TheLineOfTheFile) {
  const std::string d(64, 'a');
  // Digests come back in lower case: 64 times 'B' in the list is expected as 64 times 'b', so
  // callers can compare against lower-case hex.
  const std::string upper(64, 'B');
  struct Case {
    std::string sums;
    std::optional<std::string> digest;
  };
  // The name may follow one blank, two blanks, or a blank and a star. It has to match as a whole,
  // which is why the ".sig" line gives nothing for "zarvo-client.deb". The row with three lines
  // tries a digest that is too short, then one of the right length with non-hex letters, before
  // the good one.
  const std::vector<Case> cases = {
      {d + " *zarvo-client.deb\n", d},
      {upper + "  zarvo-client.deb\n", std::string(64, 'b')},
      {d + "  zarvo-client.deb.sig\n", std::nullopt},
      // Leading blanks and a carriage return are trimmed.
      {"  " + d + "  zarvo-client.deb\r\n", d},
      // A digest that is not 64 hex digits skips its line; a later good one counts.
      {"abc zarvo-client.deb\n" + std::string(64, 'z') + " zarvo-client.deb\n" + d + " zarvo-client.deb\n", d},
      {"nothing here\n\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_digest(c.sums, "zarvo-client.deb"), c.digest) << c.sums;
}

TEST(UpdateInstallKind, FromTheEnvironmentAndThePackageDatabases) {
  test::TempHome home;
  struct Case {
    std::vector<std::string> files;
    // Absent and empty are different: an empty string still means the variable is set, and gives
    // "appimage".
    std::optional<std::string> appimage;
    std::string kind;
  };
  // The variable wins over the databases, as the second row has a dpkg entry and still expects
  // "appimage". Two dpkg names count as "deb". In the pacman database a zarvo-bin entry turns the
  // answer into "aur" even with zarvo-client beside it, and an unrelated package leaves "other".
  const std::vector<Case> cases = {
      {{}, std::nullopt, "other"},
      {{"var/lib/dpkg/info/zarvo-client.list"}, "", "appimage"},
      {{"var/lib/dpkg/info/zarvo-client.list"}, std::nullopt, "deb"},
      {{"var/lib/dpkg/info/torvane-client.list"}, std::nullopt, "deb"},
      {{"var/lib/pacman/local/zarvo-client-1.3.0-1/desc"}, std::nullopt, "arch"},
      {{"var/lib/pacman/local/zarvo-client-1.3.0-1/desc", "var/lib/pacman/local/zarvo-bin-1.3.0-1/desc"}, std::nullopt, "aur"},
      {{"var/lib/pacman/local/other-1/desc"}, std::nullopt, "other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own root, since markers left by an earlier case would change the answer
    // of the next one. The number also names the failing case.
    const fs::path root = home.root() / ("root" + std::to_string(++n));
    fs::create_directories(root);
    for (const auto& f : c.files) {
      fs::create_directories((root / f).parent_path());
      // Every marker has the same content, so the kind can only follow from the paths and the
      // variable.
      std::ofstream(root / f) << "x";
    }
    EXPECT_EQ(install_kind(root, c.appimage), c.kind) << n;
  }
}

// Signatures made by the minisign tool: its prehashed form and its legacy one.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below can rely on the
    // keys and the package being there.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    dir = home.root();
    // -W makes a key without a password; otherwise the tool would stop and ask for one.
    ASSERT_EQ(sh("minisign -G -W -p " + q(dir / "key.pub") + " -s " + q(dir / "key.sec") + " >/dev/null"), 0);
    // A second, unrelated pair, for checking a good signature against the wrong key.
    ASSERT_EQ(sh("minisign -G -W -p " + q(dir / "other.pub") + " -s " + q(dir / "other.sec") + " >/dev/null"), 0);
    std::ofstream(dir / "pkg.deb") << "package bytes";
  }
  // Single quotes keep the shell from splitting or expanding a path; the path itself must not
  // contain one.
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
  // Signs pkg.deb with the named key and returns the signature text. Every call writes to the same
  // .minisig path, so a test that needs several signatures must keep the returned strings. The
  // comment goes into single quotes and must not contain one.
  std::string sign(const std::string& key, const std::string& comment, bool legacy = false) {
    const fs::path sig = dir / "pkg.deb.minisig";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(dir / (key + ".sec")) + " -m " +
                 q(dir / "pkg.deb") + " -x " + q(sig) + " -t '" + comment + "' >/dev/null"),
              0);
    return read_file(sig).value_or("");
  }
  PublicKey key(const std::string& name) {
    auto k = parse_public_key(read_file(dir / (name + ".pub")).value_or(""));
    EXPECT_TRUE(k);
    return *k;
  }

  test::TempHome home;
  fs::path dir;
};

TEST_F(Minisign, GoodSignaturesGiveTheTrustedComment) {
  for (bool legacy : {false, true}) {
    // The data must be the exact bytes SetUp wrote to pkg.deb, as the tool signed that file.
    auto comment = verify_minisign(key("key"), sign("key", "version:1.4.0 file:pkg.deb", legacy), "package bytes");
    ASSERT_TRUE(comment) << legacy;
    EXPECT_EQ(*comment, "version:1.4.0 file:pkg.deb");
    EXPECT_EQ(signed_version(*comment), "1.4.0");
  }
  EXPECT_EQ(signed_version("file:x"), std::nullopt);
}

// One genuine signature is checked with a single input changed at a time: the data, the key, then
// the trusted comment. Each refusal therefore has one cause, and all three give the same message.
TEST_F(Minisign, TamperedDataKeyOrCommentIsRefused) {
  const std::string sig = sign("key", "version:1.4.0 file:pkg.deb");
  const std::string refused = "Podpis aktualizace nesedí";
  EXPECT_EQ(verify_minisign(key("key"), sig, "package bytez").error().render(), refused);
  EXPECT_EQ(verify_minisign(key("other"), sig, "package bytes").error().render(), refused);
  std::string comment_changed = sig;
  // Only the comment text changes. The signature over the package still fits, so the refusal has
  // to come from minisign's second signature, which also covers the trusted comment.
  comment_changed.replace(comment_changed.find("1.4.0"), 5, "9.9.9");
  EXPECT_EQ(verify_minisign(key("key"), comment_changed, "package bytes").error().render(), refused);
  EXPECT_FALSE(verify_minisign(key("key"), "garbage", "package bytes"));
  // Four base64 characters carry at most three bytes, too few for a key id and a key.
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nAAAA\n"));
}

TEST(UpdateTrust, WhatATrustedCommentBindsAndTheChannelsForms) {
  struct Comment {
    std::string text;
    // None means the comment has no such field, which is different from an empty value.
    std::optional<std::string> version, file;
  };
  // Fields are found by their full name in either order. "files:x versions:1" has neither field,
  // although both names begin like the real ones.
  for (const Comment& c : std::vector<Comment>{
           {"version:1.4.0 file:SHA256SUMS", "1.4.0", "SHA256SUMS"},
           {"file:zarvo-client.deb version:1.4.0", "1.4.0", "zarvo-client.deb"},
           {"version:1.4.0", "1.4.0", std::nullopt},
           {"timestamp:1 file:ZarvoClient.AppImage", std::nullopt, "ZarvoClient.AppImage"},
           {"files:x versions:1", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(signed_version(c.text), c.version) << c.text;
    EXPECT_EQ(signed_file(c.text), c.file) << c.text;
  }
  struct Form {
    std::string channel, version;
    bool fits;
  };
  // "stable" takes plain numbers, with an optional "v" or a numeric revision such as "-2", and
  // refuses pre-releases and empty text. "dev" takes only the "-dev." form among these rows, so a
  // plain "1.4.0" does not fit it. An empty channel name does not let a dev version through.
  for (const Form& f : std::vector<Form>{{"stable", "1.4.0", true},
                                         {"stable", "v1.4", true},
                                         {"stable", "1.3.0-2", true},
                                         {"stable", "1.4.0-dev.1", false},
                                         {"stable", "1.4.0-rc1", false},
                                         {"stable", "", false},
                                         {"", "1.4.0-dev.1", false},
                                         {"dev", "1.3.0-dev.4", true},
                                         {"dev", "1.4.0", false},
                                         {"dev", "1.4.0-rc1", false}})
    EXPECT_EQ(fits_channel(f.channel, f.version), f.fits) << f.channel << " " << f.version;
}

// Whatever ZARVO_RELEASE_PUBKEY this build was configured with is a key the
// verifier reads.
TEST(UpdateTrust, TheBuiltInReleaseKeyIsAMinisignKey) {
  auto key = parse_public_key(kReleaseKey);
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // good key.
  ASSERT_TRUE(key) << key.error().render();
  // The key id and the Ed25519 key are kept apart, as 8 and 32 bytes.
  EXPECT_EQ(key->id.size(), 8u);
  EXPECT_EQ(key->key.size(), 32u);
}

TEST(UpdateTrust, SizesOfTheChecksumList) {
  // Sizes are carried in "# size N name" lines next to the digests. "12x" is not a whole number,
  // the twenty nines exceed uint64_t, and "#size" lacks the blank, so all three give no size
  // instead of a partial or wrapped one. The name must match in full: "zarvo-client" finds
  // nothing.
  const std::string sums =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  zarvo-client.deb\n"
      "# size 1234 zarvo-client.deb\n"
      "# size 12x ZarvoClient.AppImage\n"
      "# size 99999999999999999999 zarvo-client.pkg.tar.zst\n"
      "#size 7 other\n";
  struct Case {
    std::string file;
    std::optional<uint64_t> size;
  };
  for (const Case& c : std::vector<Case>{{"zarvo-client.deb", 1234},
                                         {"ZarvoClient.AppImage", std::nullopt},
                                         {"zarvo-client.pkg.tar.zst", std::nullopt},
                                         {"other", std::nullopt},
                                         {"zarvo-client", std::nullopt}})
    EXPECT_EQ(listed_size(sums, c.file), c.size) << c.file;
  // A size line never passes for a digest.
  EXPECT_EQ(expected_digest("# size 1234 zarvo-client.deb\n", "zarvo-client.deb"), std::nullopt);
}

TEST(UpdateChannels, VersionsDifferInAnyPart) {
  struct Case {
    const char* running;
    const char* offered;
    std::optional<bool> applies;  // none: the offered text is no version
  };
  // Unlike is_newer, this asks only whether the versions differ, so an older "1.2.9" applies, and
  // so does a change in the build part after "+". The offer must be a strict semantic version: a
  // "v", a missing third number, a leading zero or an empty pre-release part is an error, not a
  // "no".
  const Case cases[] = {
      {"1.3.0", "1.3.0", false},        {"1.3.0", "1.4.0", true},         {"1.3.0", "1.2.9", true},
      {"1.3.0", "1.3.0-dev.4", true},   {"1.3.0-dev.4", "1.3.0", true},   {"1.3.0-dev.4", "1.3.0-dev.4", false},
      {"1.3.0", "1.3.0+build.7", true}, {"1.3.0+a", "1.3.0+b", true},     {"1.3.0", "v1.3.0", std::nullopt},
      {"1.3.0", "1.3", std::nullopt},   {"1.3.0", "01.3.0", std::nullopt}, {"1.3.0", "1.3.0-", std::nullopt},
      {"1.3.0", "1.3.0-dev..4", std::nullopt}, {"1.3.0", "1.3.0-01", std::nullopt}, {"1.3.0", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = channel_applies(c.running, c.offered);
    ASSERT_EQ(got.ok(), c.applies.has_value()) << c.running << " / " << c.offered;
    // The assertion above made both sides agree, so a value in got means that applies has one too.
    if (got) {
      EXPECT_EQ(*got, *c.applies) << c.running << " / " << c.offered;
    }
  }
}

TEST(UpdateChannels, PublicationDates) {
  // The time stays in its own offset and is not converted to UTC. The hour loses its leading zero,
  // trailing zeros of the fraction go but one digit stays (".500000000" gives ".5", none gives
  // ".0"), and the offset gains seconds. Month 13, a missing offset and a dot without digits give
  // nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2025-06-01T09:05:07.25+02:00", "2025-06-01 9:05:07.25 +02:00:00"},
      {"2025-06-01T00:00:00Z", "2025-06-01 0:00:00.0 +00:00:00"},
      {"2025-06-01T23:59:59.500000000-05:30", "2025-06-01 23:59:59.5 -05:30:00"},
      {"2025-06-01t12:00:00.000z", "2025-06-01 12:00:00.0 +00:00:00"},
      {"2025-06-01 12:00:00+00:00", "2025-06-01 12:00:00.0 +00:00:00"},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-06-01T00:00:00", std::nullopt},
      {"2025-06-01T00:00:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(channel_date(text), want) << text;
}

TEST(UpdateChannels, PlatformEntryOfTheInstall) {
  // A feed carries the whole signature text in base64; the release must return it decoded, which
  // the starts_with check below looks for.
  const Json sig = base64_encode("untrusted comment: x\nsig\ntrusted comment: c\nglobal\n");
  // Only "deb" has an entry of its own. "appimage" and "arch" both end up at the general
  // linux-x86_64 entry.
  const Json feed = {{"version", "1.3.0-dev.5"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", "https://s/zarvo/ZarvoClient.AppImage"}, {"signature", sig}}},
                       {"linux-x86_64-deb", {{"url", "https://s/zarvo/zarvo-client.deb"}, {"signature", sig}}}}}};
  struct Case {
    std::string kind;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{"deb", "https://s/zarvo/zarvo-client.deb"},
                                         {"appimage", "https://s/zarvo/ZarvoClient.AppImage"},
                                         {"arch", "https://s/zarvo/ZarvoClient.AppImage"}}) {
    auto r = channel_release(feed, c.kind);
    ASSERT_TRUE(r) << c.kind << ": " << r.error().render();
    EXPECT_EQ(r->url, c.url);
    EXPECT_TRUE(r->signature.starts_with("untrusted comment: x\n"));
    // The feed has neither notes nor a date: missing notes become empty text, a missing date stays
    // absent.
    EXPECT_EQ(r->notes, "");
    EXPECT_EQ(r->date, std::nullopt);
  }
  // Three refusals: a feed that is not an object, one without an entry for the platform, and one
  // without a version.
  EXPECT_FALSE(channel_release(Json::array(), "deb"));
  EXPECT_FALSE(channel_release(Json{{"version", "1.4.0"}, {"platforms", Json::object()}}, "deb"));
  EXPECT_FALSE(channel_release(Json{{"platforms", feed["platforms"]}}, "deb"));
  // A slash at the end of the base is not doubled. The channel name is case-sensitive: "Dev" is
  // not "dev" and gets the plain feed.
  EXPECT_EQ(channel_feed_url("https://s/zarvo", "dev"), "https://s/zarvo/dev/latest.json");
  EXPECT_EQ(channel_feed_url("https://s/zarvo/", "Dev"), "https://s/zarvo/latest.json");
}
