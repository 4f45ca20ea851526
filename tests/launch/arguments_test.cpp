/*
 * Pins the exact command line that starts the game. The `CommandLine` fixture holds one launch's
 * settings, account, instance and folders; tests change these fields, read a version document from
 * the fixtures folder and compare the words that come out. The list is always checked as JVM
 * words, main class, then game words, since Java gives everything after the main class to the
 * game. Further tests look at the parts alone: placeholder replacement, splitting of user
 * arguments and join targets. A rule that runs through them is that text from outside is put in
 * once and never read as a template again.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "launch/arguments.hpp"
#include "settings/settings.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace zarvo::launch;
using nlohmann::json;
using Words = std::vector<std::string>;

namespace {

// A missing or broken file is reported here by name, and the test goes on with a null document.
json fixture(const std::string& name) {
  auto doc = read_json_file(fs::path(ZARVO_LAUNCH_FIXTURES) / name);
  EXPECT_TRUE(doc) << name;
  return doc ? *doc : json();
}

// Joins the parts in order; an empty part, such as a case without extra game words, adds nothing.
Words concat(std::initializer_list<Words> parts) {
  Words out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Distinct enough that finding it inside an argument can only mean the token itself was put there.
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.game-token.signature";
const std::string kUuid = "0123456789abcdef0123456789abcdef";

// One launch's inputs, set as a user would have them.
class CommandLine : public ::testing::Test {
 public:
  // The settings are stored as well as kept in the field, because the data folder is taken from
  // the store. Tests that change only the field afterwards still work, as `build` passes the field
  // on.
  void SetUp() override {
    settings = *zarvo::test::settings().snapshot();
    settings.msClientId = "client-id-1";
    settings.ramMb = 4096;
    settings.gc = "auto";
    settings.width = 1280;
    settings.height = 720;
    // The double space must not produce an empty word.
    settings.jvmArgs = "-Dsettings.one=1  -Dsettings.two=2";
    ASSERT_TRUE(zarvo::test::settings().store(settings));
    data = zarvo::test::settings().data_dir();
    account.kind = "msa";
    account.username = "Steve";
    account.uuid = kUuid;
    account.accessToken = kToken;
    account.xuid = "2535400000000000";
    instance.id = "demo";
    // The white space around it must vanish, and `${version_name}` is filled in: the user's JVM
    // arguments are templates, unlike names and paths.
    instance.jvmArgs = "\t-Dinstance=${version_name} ";
    // Only the width is set, so the height has to come from the settings: 854 by 720, each side
    // chosen on its own.
    instance.width = 854;
  }

  // Passes the fixture's present fields on, so a test changes a field first and then builds. An
  // empty `major` stands for a Java whose version isn't known.
  LaunchArguments build(const json& doc, const std::string& id, std::optional<std::string> target,
                        std::optional<uint32_t> major) {
    ArgumentInputs in{doc,
                      id,
                      account,
                      settings,
                      instance,
                      std::move(target),
                      folders(id),
                      classpath(id),
                      major};
    return build_launch_arguments(in);
  }
  // The two asset folders are the same here, and the natives folder is named after the version.
  LaunchFolders folders(const std::string& id) const {
    return LaunchFolders{data / "instances/demo/minecraft", data / "meta/assets", data / "meta/assets",
                         data / "meta/natives" / id, data};
  }
  // The version's own jar comes last, after the libraries; the order matters because Java takes a
  // class from the first entry that has it.
  Words classpath(const std::string& id) const {
    return {(data / "meta/libraries/a/a.jar").string(), (data / "meta/libraries/b/b.jar").string(),
            (data / "meta/versions" / id / (id + ".jar")).string()};
  }
  std::string joined_classpath(const std::string& id) const {
    auto cp = classpath(id);
    return cp[0] + ":" + cp[1] + ":" + cp[2];
  }
  std::string p(const fs::path& path) const { return path.string(); }

  // Constructed with the fixture and so before `SetUp`, which needs it in place when it stores the
  // settings.
  test::TempHome home;
  Settings settings;
  fs::path data;
  accounts::Account account;
  instances::Instance instance;
  // Read only by the test on outside values; `build` doesn't look at it.
  std::string extra_classpath;
};

struct LaunchCase {
  std::string name;
  std::string fixture;
  std::optional<std::string> target;
  Words game_tail;  // after the version's own game arguments
};

}  // namespace

// Compares whole lists, so a word that is added, lost or moved fails the test, not only a wrong
// value.
TEST_F(CommandLine, ExactListForModernAndLegacyVersions) {
  const std::string gd = p(data / "instances/demo/minecraft");
  const std::string assets = p(data / "meta/assets");
  const Words common = {"-XX:+DisableExplicitGC", "-XX:ReservedCodeCacheSize=512m", "-XX:+PerfDisableSharedMem",
                        "-Dfml.ignoreInvalidMinecraftCertificates=true", "-Dfml.ignorePatchDiscrepancies=true"};
  const Words user_words = {"-Dsettings.one=1", "-Dsettings.two=2"};

  const std::string natives = p(data / "meta/natives/1.21.4");
  // Java 21 with `auto` gives ZGC, starting at 1024 MB. The soft limit is 60 percent of the
  // maximum, rounded down: 4096 * 0.6 = 2457.6, so 2457.
  const Words modern_jvm = concat({
      {"-Xmx4096M", "-Xms1024M", "-XX:+UseZGC", "-XX:SoftMaxHeapSize=2457M", "-XX:+ZGenerational"},
      common,
      {"-Dlog4j.configurationFile=" + p(data / "meta/assets/log_configs/client-1.12.xml"),
       "-Djava.library.path=" + natives, "-Djna.tmpdir=" + natives,
       "-Dorg.lwjgl.system.SharedLibraryExtractPath=" + natives, "-Dio.netty.native.workdir=" + natives,
       "-Dminecraft.launcher.brand=zarvo-client", "-Dminecraft.launcher.version=1.3.0", "-cp",
       joined_classpath("1.21.4")},
      user_words,
      {"-Dinstance=1.21.4", "net.minecraft.client.main.Main"},
  });
  const Words modern_game = {"--username", "Steve", "--version", "1.21.4", "--gameDir", gd, "--assetsDir", assets,
                             "--assetIndex", "19", "--uuid", kUuid, "--accessToken", kToken, "--clientId",
                             "client-id-1", "--xuid", "2535400000000000", "--userType", "msa", "--versionType",
                             "Zarvo Client", "--width", "854", "--height", "720"};

  // Java 8 with `auto` gives G1 and a start of 2048 MB. After the common flags come the logging
  // argument, the library path and the class path, and the user's words stand last before the main
  // class: the settings' words first, the instance's after them.
  const Words legacy_jvm = concat({
      {"-Xmx4096M", "-Xms2048M", "-XX:+UnlockExperimentalVMOptions", "-XX:+UseG1GC", "-XX:G1NewSizePercent=20",
       "-XX:G1ReservePercent=20", "-XX:MaxGCPauseMillis=50", "-XX:G1HeapRegionSize=32M",
       "-XX:+ParallelRefProcEnabled"},
      common,
      {"-Dlog4j.configurationFile=" + p(data / "meta/assets/log_configs/client-1.7.xml"),
       "-Djava.library.path=" + p(data / "meta/natives/1.8.9"), "-cp", joined_classpath("1.8.9")},
      user_words,
      {"-Dinstance=1.8.9", "net.minecraft.client.main.Main"},
  });
  const Words legacy_game = {"--username", "Steve", "--version", "1.8.9", "--gameDir", gd, "--assetsDir", assets,
                             "--assetIndex", "1.8", "--uuid", kUuid, "--accessToken", kToken, "--userProperties",
                             "{}", "--userType", "msa", "--width", "854", "--height", "720"};

  // A world is passed by name, even an empty one. A server stays whole for quick play, but is
  // split into host and port for the legacy version, with 25565 when no port is given. The legacy
  // version has no quick-play arguments of its own, so the world's are added at the end.
  const std::vector<LaunchCase> cases = {
      {"modern, no target", "modern.json", std::nullopt, {}},
      // The version's own quick-play arguments carry the target; nothing is added.
      {"modern, world", "modern.json", "world:Survival", {"--quickPlaySingleplayer", "Survival"}},
      {"modern, empty world name", "modern.json", "world:", {"--quickPlaySingleplayer", ""}},
      {"modern, server kept whole", "modern.json", "mc.example.net:25570",
       {"--quickPlayMultiplayer", "mc.example.net:25570"}},
      {"legacy, no target", "legacy.json", std::nullopt, {}},
      {"legacy, server with port", "legacy.json", "mc.example.net:25570",
       {"--server", "mc.example.net", "--port", "25570"}},
      {"legacy, server without port", "legacy.json", "mc.example.net", {"--server", "mc.example.net", "--port", "25565"}},
      {"legacy, world", "legacy.json", "world:Survival", {"--quickPlaySingleplayer", "Survival"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json doc = fixture(c.fixture);
    const bool modern = c.fixture == "modern.json";
    const std::string id = modern ? "1.21.4" : "1.8.9";
    // The Java version follows the document, and it alone makes the difference between ZGC and G1
    // here, since the settings are the same for all cases.
    auto got = build(doc, id, c.target, modern ? 21u : 8u);
    Words want = concat({modern ? modern_jvm : legacy_jvm, modern ? modern_game : legacy_game, c.game_tail});
    EXPECT_EQ(got.args, want);
    EXPECT_EQ(got.main_class, "net.minecraft.client.main.Main");
  }
}

// With the instance's width and arguments taken away, the settings' 1280 by 720 must come through.
// The version gives its user name and session by position, without option names.
TEST_F(CommandLine, OldestFormWithoutLoggingOrJavaVersion) {
  // An offline account, the settings' size, the instance's own Java (major unknown: G1).
  account = {};
  account.kind = "offline";
  account.username = "Alex";
  account.uuid = kUuid;
  instance.width.reset();
  instance.jvmArgs.clear();
  settings.jvmArgs.clear();
  settings.ramMb = 1536;
  auto got = build(fixture("ancient.json"), "1.5.2", std::nullopt, std::nullopt);
  // The main class is the border between the JVM's words and the game's, so the list is cut there.
  const auto main_at = std::find(got.args.begin(), got.args.end(), "net.minecraft.launchwrapper.Launch");
  ASSERT_NE(main_at, got.args.end());
  const Words jvm(got.args.begin(), main_at);
  const Words game(main_at + 1, got.args.end());
  // The 14 are two memory flags, seven for G1 and the five common ones.
  EXPECT_EQ(jvm.size(), 14u + 3u);  // the G1 set, then no logging argument and the three fallback words
  // G1 would start at 2048 MB, but the start may not exceed the maximum, here 1536.
  EXPECT_EQ(jvm[1], "-Xms1536M");
  EXPECT_EQ(Words(jvm.end() - 3, jvm.end()),
            (Words{"-Djava.library.path=" + p(data / "meta/natives/1.5.2"), "-cp", joined_classpath("1.5.2")}));
  // The offline account has no token, so `0` takes its place in the session text.
  EXPECT_EQ(game, (Words{"Alex", "token:0:" + kUuid, "--gameDir", p(data / "instances/demo/minecraft"),
                         "--assetsDir", p(data / "meta/assets"), "--tweakClass",
                         "net.minecraft.launchwrapper.AlphaVanillaTweaker", "--width", "1280", "--height", "720"}));
}

// Only the first three words are compared: maximum, start and the flag that shows which collector
// was picked.
TEST_F(CommandLine, FlagsFollowInstanceSettingsAndJava) {
  struct Case {
    std::string name;
    std::optional<uint32_t> instance_ram;
    uint32_t settings_ram;
    std::string gc;
    std::optional<uint32_t> major;
    Words head;
  };
  // The instance's memory wins over the settings'. A setting of `g1` holds even on Java 21, and an
  // unknown Java gets G1 under `auto`. A memory of 0 is raised to 512 MB, and the start is then
  // cut from 2048 to 512 as well.
  const std::vector<Case> cases = {
      {"settings' memory", std::nullopt, 3000, "auto", 21u, {"-Xmx3000M", "-Xms1024M", "-XX:+UseZGC"}},
      {"instance's memory first", 6144u, 3000, "auto", 21u, {"-Xmx6144M", "-Xms1024M", "-XX:+UseZGC"}},
      {"settings ask for G1", std::nullopt, 3000, "g1", 21u, {"-Xmx3000M", "-Xms2048M", "-XX:+UnlockExperimentalVMOptions"}},
      {"own Java", std::nullopt, 3000, "auto", std::nullopt, {"-Xmx3000M", "-Xms2048M", "-XX:+UnlockExperimentalVMOptions"}},
      {"no memory at all", std::nullopt, 0, "auto", 17u, {"-Xmx512M", "-Xms512M", "-XX:+UnlockExperimentalVMOptions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance.ramMb = c.instance_ram;
    settings.ramMb = c.settings_ram;
    settings.gc = c.gc;
    const Words args = build(fixture("modern.json"), "1.21.4", std::nullopt, c.major).args;
    // Building a range past the end of a shorter list would be undefined.
    ASSERT_GE(args.size(), c.head.size());
    EXPECT_EQ(Words(args.begin(), args.begin() + static_cast<long>(c.head.size())), c.head);
  }
}

// Looks at the table before it is put into a template. An empty token and an empty xuid both
// become `0`, so the game still gets a value after the option name.
TEST_F(CommandLine, PlaceholderTableForOfflineAccountAndWorld) {
  account.kind = "offline";
  account.accessToken.clear();
  account.xuid.clear();
  const json doc = fixture("modern.json");
  ArgumentInputs in{doc, "1.21.4", account, settings, instance, "world:Survival", folders("1.21.4"),
                    classpath("1.21.4"), 21u};
  ArgumentValues v = argument_values(in);
  EXPECT_EQ(v["auth_access_token"], "0");
  EXPECT_EQ(v["auth_xuid"], "0");
  EXPECT_EQ(v["auth_session"], "token:0:" + kUuid);
  EXPECT_EQ(v["user_type"], "legacy");
  EXPECT_EQ(v["quickPlaySingleplayer"], "Survival");
  // `[]` gives an empty string for a missing key too, so this accepts both an empty entry and
  // none.
  EXPECT_EQ(v["quickPlayMultiplayer"], "");
  EXPECT_EQ(v["library_directory"], p(data / "meta/libraries"));
  EXPECT_EQ(v["classpath_separator"], ":");

  // The same inputs are used again with only the target changed. Absence is checked with `count`,
  // which adds no entry.
  in.join_target = "mc.example.net";
  v = argument_values(in);
  EXPECT_EQ(v["quickPlayMultiplayer"], "mc.example.net");
  EXPECT_EQ(v.count("quickPlaySingleplayer"), 0u);
}

// Puts placeholder text in every place a user or a server list can fill. If a value were scanned
// again after being put in, `${auth_access_token}` as a user name would turn into the real token.
TEST_F(CommandLine, ValuesFromOutsideAreNeverTemplates) {
  struct Case {
    std::string name;
    std::string fixture;
    std::function<void(CommandLine&)> tweak;
    std::optional<std::string> target;
    Words expected_run;  // must appear in the list, in this order, untouched
  };
  // The legacy server is split at its first colon, so the host and the port are each a placeholder
  // and both must stay. The class path case only names `-cp` here; its value is checked at the end
  // of the loop.
  const std::vector<Case> cases = {
      {"user name", "modern.json", [](CommandLine& t) { t.account.username = "${auth_access_token}"; }, std::nullopt,
       {"--username", "${auth_access_token}"}},
      {"world name, version with quick play", "modern.json", [](CommandLine&) {}, "world:${auth_access_token}",
       {"--quickPlaySingleplayer", "${auth_access_token}"}},
      {"world name, legacy", "legacy.json", [](CommandLine&) {}, "world:${auth_session}",
       {"--quickPlaySingleplayer", "${auth_session}"}},
      {"server, legacy", "legacy.json", [](CommandLine&) {}, "${auth_access_token}:${auth_xuid}",
       {"--server", "${auth_access_token}", "--port", "${auth_xuid}"}},
      {"server, quick play", "modern.json", [](CommandLine&) {}, "${auth_access_token}",
       {"--quickPlayMultiplayer", "${auth_access_token}"}},
      {"class path entry", "legacy.json",
       [](CommandLine& t) { t.extra_classpath = "/tmp/${auth_access_token}/x.jar"; }, std::nullopt,
       {"-cp"}},
      {"value that is another placeholder", "modern.json", [](CommandLine& t) { t.account.username = "${clientid}"; },
       std::nullopt, {"--username", "${clientid}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture object, so what the previous one changed is set back first.
    account.username = "Steve";
    extra_classpath.clear();
    c.tweak(*this);
    const json doc = fixture(c.fixture);
    const std::string id = c.fixture == "modern.json" ? "1.21.4" : "1.8.9";
    Words cp = classpath(id);
    if (!extra_classpath.empty()) cp.insert(cp.begin(), extra_classpath);
    ArgumentInputs in{doc, id, account, settings, instance, c.target, folders(id), cp, 21u};
    const Words args = build_launch_arguments(in).args;
    // `std::search` wants the words side by side, so an option and its value can't be matched in
    // different places.
    auto at = std::search(args.begin(), args.end(), c.expected_run.begin(), c.expected_run.end());
    EXPECT_NE(at, args.end()) << ::testing::PrintToString(args);
    // The token reaches the game only where the version asks for it.
    for (size_t i = 0; i < args.size(); ++i) {
      // Looks inside the words, so a token in the middle of a path or a class path is found too.
      if (args[i].find(kToken) == std::string::npos) continue;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(args[i - 1], "--accessToken") << args[i];
    }
    if (!extra_classpath.empty()) {
      auto cp_at = std::find(args.begin(), args.end(), "-cp");
      ASSERT_NE(cp_at, args.end());
      // The entry must open the class path unchanged, with the separator right behind it.
      EXPECT_TRUE((cp_at + 1)->starts_with(extra_classpath + ":")) << *(cp_at + 1);
    }
  }
}

// The folder's name holds a placeholder that really has a value. The logging path is put into the
// version's argument, and a second pass over the result would replace `${auth_uuid}` with the id
// and point to a folder that doesn't exist.
TEST_F(CommandLine, DataFolderWithPlaceholderTextStaysLiteralInLoggingPath) {
  settings.dataDir = (home.root() / "d${auth_uuid}").string();
  ASSERT_TRUE(zarvo::test::settings().store(settings));
  // The launch hands its folders from the settings it read.
  data = settings.dataDir;
  const Words args = build(fixture("legacy.json"), "1.8.9", std::nullopt, 8u).args;
  const std::string want = "-Dlog4j.configurationFile=" + (home.root() / "d${auth_uuid}/meta/assets/log_configs/client-1.7.xml").string();
  EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << ::testing::PrintToString(args);
}

TEST_F(CommandLine, LoggingSectionShapes) {
  struct Case {
    std::string name;
    json logging;
    std::optional<std::string> want;
  };
  const std::string dir = p(data / "meta/assets/log_configs");
  // Without a file id the name falls back to `client.xml`. An id that leaves the folder drops the
  // whole argument and isn't shortened to its last part.
  const std::vector<Case> cases = {
      {"no section", nullptr, std::nullopt},
      {"argument not a string", {{"client", {{"argument", 5}, {"file", {{"id", "x.xml"}}}}}}, std::nullopt},
      {"file without id", {{"client", {{"argument", "-Dlog=${path}"}, {"file", {{"url", "u"}}}}}},
       "-Dlog=" + dir + "/client.xml"},
      {"id that climbs out", {{"client", {{"argument", "-Dlog=${path}"}, {"file", {{"id", "../../x.xml"}}}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because the section is replaced or removed in it.
    json doc = fixture("legacy.json");
    // A null stands for a document without the section, so the key is removed and not set to null.
    if (c.logging.is_null()) doc.erase("logging");
    else doc["logging"] = c.logging;
    const Words args = build(doc, "1.8.9", std::nullopt, 8u).args;
    // The G1 set and the common flags are 14; the next word is logging or the library path.
    ASSERT_GT(args.size(), 15u);
    if (c.want) EXPECT_EQ(args[14], *c.want);
    else EXPECT_TRUE(args[14].starts_with("-Djava.library.path=")) << args[14];
  }
}

TEST(Placeholders, OnePassLeftToRight) {
  const ArgumentValues values = {{"a", "A"}, {"b", "${a}"}, {"classpath", "x.jar:y.jar"}, {"empty", ""}};
  struct Case {
    std::string in, want;
  };
  // An unknown or unclosed placeholder stays as it was written. In `${a${a}` the first opening
  // finds no known name and is kept as text, and the second is still replaced, which gives `${aA`.
  // Names are case-sensitive, so `${A}` isn't `a`, while a known name with an empty value does
  // vanish.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"${a}${a}", "AA"},
      {"${b}", "${a}"},  // a value is never scanned again
      {"-Dcp=${classpath}!", "-Dcp=x.jar:y.jar!"},
      {"${unknown}", "${unknown}"},
      {"${a", "${a"},
      {"${a${a}", "${aA"},
      {"$${a}}", "$A}"},
      {"${}", "${}"},
      {"${empty}-", "-"},
      {"${A}", "${A}"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_placeholders(c.in, values), c.want) << c.in;
  // With no values at all the text comes back unchanged.
  EXPECT_EQ(substitute_placeholders("${a}", {}), "${a}");
}

TEST(CommandWords, SplitAtUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    Words want;
  };
  // Quotes and backslashes have no special meaning, so an argument can't contain a space: `"a b"`
  // becomes two words that keep their quotes. The long case runs through Unicode spaces beyond
  // ASCII, including the no-break space. Bytes that are no complete character are kept, so they
  // neither split a word nor get lost.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"-Da=1  -Db=2", {"-Da=1", "-Db=2"}},
      {"\v-Da\f-Db\r", {"-Da", "-Db"}},
      {"a\u00a0b\u2003c\u3000d\u2028e\u202ff\u205fg\u1680h\u0085i", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"\"a b\" 'c'", {"\"a", "b\"", "'c'"}},
      {"a\\ b", {"a\\", "b"}},
      {"\u00e9t\u00e9 \u200bx", {"\u00e9t\u00e9", "\u200bx"}},  // a zero-width space is no white space
      {std::string("a\xc2 b\xe2\x80"), {"a\xc2", "b\xe2\x80"}},  // cut sequences stay inside their word
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_words(c.in), c.want) << c.in;
}

TEST(JoinTargets, ParseSplitAndFeatures) {
  EXPECT_EQ(parse_join_target(std::nullopt).kind, JoinTarget::Kind::none);
  auto world = parse_join_target("world:My World");
  EXPECT_EQ(world.kind, JoinTarget::Kind::world);
  EXPECT_EQ(world.text, "My World");
  // The prefix is case-sensitive: with a capital W the text is taken for a server and kept whole.
  auto server = parse_join_target("World:x");
  EXPECT_EQ(server.kind, JoinTarget::Kind::server);
  EXPECT_EQ(server.text, "World:x");

  struct Split {
    std::string in, host, port;
  };
  // The first colon divides, so `a:b:c` has the port `b:c`. The default 25565 is used only when
  // there is no colon; `h:` keeps its empty port.
  for (const auto& c : std::vector<Split>{{"a.b", "a.b", "25565"}, {"a.b:1", "a.b", "1"}, {"a:b:c", "a", "b:c"},
                                          {":7", "", "7"}, {"h:", "h", ""}}) {
    auto s = split_server(c.in);
    EXPECT_EQ(s.host, c.host) << c.in;
    EXPECT_EQ(s.port, c.port) << c.in;
  }

  const json modern = read_json_file(fs::path(ZARVO_LAUNCH_FIXTURES) / "modern.json").value_or(json());
  const json legacy = read_json_file(fs::path(ZARVO_LAUNCH_FIXTURES) / "legacy.json").value_or(json());
  EXPECT_TRUE(supports_quick_play(modern));
  EXPECT_FALSE(supports_quick_play(legacy));
  // `server` is the parsed target from above; only its kind matters for the features. `at` throws
  // on a missing key, so these lines also show that each name is present.
  auto f = launch_features(modern, server);
  EXPECT_TRUE(f.at("has_custom_resolution"));
  EXPECT_TRUE(f.at("is_quick_play_multiplayer"));
  EXPECT_FALSE(f.at("is_quick_play_singleplayer"));
  f = launch_features(legacy, world);
  // The target is a world, but the legacy version has no quick-play arguments, so the feature
  // stays off.
  EXPECT_FALSE(f.at("is_quick_play_singleplayer"));
  // A default target means no join. All three features are still listed, with quick play set to
  // false and not left out.
  f = launch_features(modern, {});
  EXPECT_EQ(f.size(), 3u);
  EXPECT_FALSE(f.at("is_quick_play_multiplayer"));
}
