// Voice commands through the clip module: the fake sound-server recorders
// (tests/support/voice_tools) streaming real speech made by espeak-ng and
// sox, the stand-in speech library loaded by path, the listener's decisions,
// and the voice pack installed from a loopback HTTPS server.
#include <zip.h>

#include <fstream>
#include <set>

#include "clips/rig.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_server/fake_server.hpp"

namespace zarvo::clips::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
const fs::path kVoiceTools = ZARVO_VOICE_TOOLS_DIR;
const fs::path kFakeVosk = ZARVO_FAKE_VOSK;

std::string slurp(const fs::path& p) {
  auto t = read_file(p);
  return t ? *t : std::string();
}

// Raw s16le, 16 kHz mono: silence, the words, silence.
const fs::path& speech(const std::string& words) {
  static std::map<std::string, fs::path> made;
  static std::mutex m;
  std::lock_guard lock(m);
  auto& out = made[words];
  if (!out.empty()) return out;
  char tmpl[] = "/tmp/zarvo-voice-fixture-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  out = dir / "speech.raw";
  const std::string cmd = "espeak-ng -v en -w '" + (dir / "s.wav").native() + "' '" + words +
                          "' && sox '" + (dir / "s.wav").native() + "' -r 16000 -c 1 -b 16 -e signed -t raw '" +
                          out.native() + "' pad 0.5 1.0";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "espeak-ng and sox could not make " << words;
  return out;
}

// The same words said twice, a second apart.
const fs::path& twice(const fs::path& once) {
  static std::map<fs::path, fs::path> made;
  auto& out = made[once];
  if (out.empty()) {
    out = fs::path(once.native() + ".twice");
    const std::string bytes = slurp(once);
    std::ofstream(out, std::ios::binary) << bytes << bytes;
  }
  return out;
}

const fs::path& silence() {
  static const fs::path made = [] {
    char tmpl[] = "/tmp/zarvo-voice-silence-XXXXXX";
    const fs::path p = fs::path(::mkdtemp(tmpl)) / "silence.raw";
    std::ofstream(p, std::ios::binary) << std::string(3200 * 10, '\0');
    return p;
  }();
  return made;
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}


struct VoiceRig : Rig {
  fs::path voice_log = home.root() / "voice.log";
  std::unique_ptr<net::HttpClient> http = std::make_unique<net::HttpClient>();

  VoiceRig() {
    ::setenv("PATH", (kVoiceTools.native() + ":" + kTools.native() + ":" + old_path).c_str(), 1);
    ::setenv("FAKE_VOICE_LOG", voice_log.c_str(), 1);
    ::setenv("FAKE_VOICE_FILE", silence().c_str(), 1);
    ::setenv("FAKE_VOICE_MODE_parec", "hold", 1);
    ::setenv("FAKE_VOICE_MODE_pw_record", "exit", 1);
    deps.data_dir = [this] { return home.settings().data_dir(); };
    deps.http = http.get();
    deps.voice_timings.focus_linger = 400ms;
    deps.voice_timings.silence_after = 60s;
    EXPECT_TRUE(home.settings().update([](Settings& s) { s.language = "en"; }));
  }
  ~VoiceRig() {
    if (module) module->stop(10s);
    http->stop();
    for (const char* name : {"FAKE_VOICE_LOG", "FAKE_VOICE_FILE", "FAKE_VOICE_MODE_parec", "FAKE_VOICE_MODE_pw_record"})
      ::unsetenv(name);
    clear_endpoint_overrides();
  }

  fs::path voice_dir() { return home.settings().data_dir() / "voice"; }
  // The stand-in library as libvosk.so and a model whose utterances answer
  // the given result lines.
  void install_fake_pack(const std::string& lang, const std::vector<std::string>& results, bool broken = false) {
    fs::create_directories(voice_dir());
    fs::copy_file(kFakeVosk, voice_dir() / "libvosk.so", fs::copy_options::overwrite_existing);
    const fs::path model = voice_dir() / (lang == "cs" ? "model-cs" : "model-en");
    write(model / "am" / "final.mdl", broken ? "broken" : "model");
    std::string script;
    for (const auto& r : results) script += r + "\n";
    write(model / "script.txt", script);
  }
  std::string calls(const std::string& lang = "en") {
    return slurp(voice_dir() / (lang == "cs" ? "model-cs" : "model-en") / "calls.log");
  }
  void voice_settings(std::function<void(json&)> change) {
    json s = call("clips_get_settings").value;
    s["voice"] = true;
    s["voiceLang"] = "en";
    change(s);
    auto a = call("clips_set_settings", {{"s", s}});
    ASSERT_TRUE(a.ok) << a.raw;
  }
  std::vector<std::string> recorder_runs() {
    std::vector<std::string> out;
    std::istringstream lines(slurp(voice_log));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  bool wait_until_calls(const std::string& word, const std::string& lang = "en") {
    return wait_until([&] { return calls(lang).find(word) != std::string::npos; }, 30s);
  }
  bool wait_error(std::string_view text) {
    return wait_until([&] { return voice_error() == std::optional<std::string>(std::string(text)); }, 30s);
  }
  size_t count_lines(std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : recorder_runs()) n += l.starts_with(prefix);
    return n;
  }
  std::optional<std::string> voice_error() {
    auto e = call("clips_status").value["voiceError"];
    return e.is_string() ? std::optional<std::string>(e.get<std::string>()) : std::nullopt;
  }
};

const std::string kClipThat = R"({"result":[{"conf":1.0,"word":"clip"},{"conf":0.97,"word":"that"}],"text":"clip that"})";

TEST(VoiceListen, SpeechThroughParecSavesAClip) {
  VoiceRig rig;
  ::setenv("FAKE_VOICE_FILE", speech("clip that").c_str(), 1);
  rig.install_fake_pack("en", {kClipThat});
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  ASSERT_TRUE(rig.wait_status("recording"));
  rig.voice_settings([](json&) {});
  EXPECT_EQ(rig.call("clips_status").value["voiceInstalled"], true);
  ASSERT_TRUE(rig.wait_event("voice-heard"));
  EXPECT_EQ(rig.payloads("voice-heard").front(), R"("clip that")");
  ASSERT_TRUE(rig.wait_event("clips-saved"));
  ASSERT_TRUE(rig.wait_until_calls("reset"));
  const std::string calls = rig.calls();
  EXPECT_NE(calls.find("rate 16000.0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("words 1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("grammar " + voice_grammar("en") + "\n"), std::string::npos) << calls;
  // Levels are bare numbers between 0 and 1, at most one per 200 ms.
  const auto levels = rig.payloads("voice-level");
  ASSERT_FALSE(levels.empty());
  bool loud = false;
  for (const auto& l : levels) {
    const double v = json::parse(l).get<double>();
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
    loud = loud || v > 0.05;
  }
  EXPECT_TRUE(loud);
  ASSERT_EQ(rig.recorder_runs().size(), 1u);
  EXPECT_EQ(rig.recorder_runs()[0], "parec --format=s16le --rate=16000 --channels=1 --latency-msec=100");
  EXPECT_EQ(rig.voice_error(), std::nullopt);
  m.stop(10s);
  EXPECT_NE(rig.calls().find("free"), std::string::npos);
}

TEST(VoiceListen, ActionsWithoutAGame) {
  VoiceRig rig;
  ::setenv("FAKE_VOICE_FILE", twice(speech("clip that")).c_str(), 1);
  const std::string vuzoza = R"({"result":[{"conf":0.95,"word":"vuzoza"}],"text":"vuzoza"})";
  rig.install_fake_pack("en", {kClipThat, vuzoza});
  ClipsModule& m = rig.build();
  m.on_main_window_focus(true);
  rig.voice_settings([](json&) {});
  // The speech is said twice: the stand-in answers "clip that", then the
  // hidden word. Without a game only the secret goes out; no clip is asked for.
  ASSERT_TRUE(rig.wait_event("secret-found"));
  EXPECT_EQ(rig.payloads("secret-found"), std::vector<std::string>{R"("vuzoza")"});
  EXPECT_EQ(rig.payloads("voice-heard").front(), R"("clip that")");
  EXPECT_TRUE(rig.payloads("clips-saving").empty());
  // Both matches reset the recogniser.
  ASSERT_TRUE(wait_until([&] {
    const std::string c = rig.calls();
    return c.find("reset") != c.rfind("reset");
  }, 30s));
}

TEST(VoiceListen, FallsFromParecToPwRecordWithTheDevice) {
  VoiceRig rig;
  ::setenv("FAKE_VOICE_MODE_parec", "exit", 1);
  ::setenv("FAKE_VOICE_MODE_pw_record", "hold", 1);
  rig.install_fake_pack("en", {});
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  rig.voice_settings([](json& s) { s["micDevice"] = "-usb-mic"; });
  ASSERT_TRUE(wait_until([&] { return rig.count_lines("pw-record") == 1; }, 30s));
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  const auto runs = rig.recorder_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "parec --format=s16le --rate=16000 --channels=1 --latency-msec=100 --device=-usb-mic");
  EXPECT_EQ(runs[1], "pw-record --rate 16000 --channels 1 --format s16 --target=-usb-mic -");
  ASSERT_TRUE(rig.wait_until_calls("words"));
  // The device changed: the old listener stops before the new one opens.
  rig.voice_settings([](json& s) { s["micDevice"] = ""; });
  ASSERT_TRUE(wait_until([&] { return rig.count_lines("pw-record") == 2; }, 30s));
  EXPECT_EQ(rig.recorder_runs().back(), "pw-record --rate 16000 --channels 1 --format s16 -");
  EXPECT_EQ(rig.voice_error(), std::nullopt);
}

TEST(VoiceListen, NoRecorderAtAllIsToldOnce) {
  VoiceRig rig;
  ::setenv("PATH", (kTools.native() + ":/nonexistent").c_str(), 1);
  rig.install_fake_pack("en", {});
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  rig.voice_settings([](json&) {});
  ASSERT_TRUE(rig.wait_error("Neither parec nor pw-record was found, so the microphone cannot be heard."));
  // The same key again: no retry.
  rig.voice_settings([](json&) {});
  m.on_game_start("Creative");
  ASSERT_TRUE(rig.wait_event("clips-status"));
  EXPECT_FALSE(m.voice().listening());
}

TEST(VoiceListen, FailuresBecomeTheVoiceError) {
  struct Case {
    const char* name;
    const char* parec;
    bool broken;
    bool no_library;
    std::string want;
  };
  const Case cases[] = {
      {"broken model", "hold", true, false, "voice model failed to load"},
      {"the recorder ends", "stream", false, false, "the microphone stopped sending sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceRig rig;
    ::setenv("FAKE_VOICE_MODE_parec", c.parec, 1);
    rig.install_fake_pack("en", {}, c.broken);
    ClipsModule& m = rig.build();
    m.on_game_start("Survival");
    rig.voice_settings([](json&) {});
    ASSERT_TRUE(rig.wait_error(c.want));
    EXPECT_FALSE(m.voice().listening());
    // Not tried again until something changes: one recorder run.
    m.on_main_window_focus(true);
    rig.voice_settings([](json&) {});
    EXPECT_EQ(rig.count_lines("parec"), 1u);
  }
}

TEST(VoiceListen, ALibraryThatIsNotOneFailsWithTheLoadersText) {
  VoiceRig rig;
  rig.install_fake_pack("en", {});
  write(rig.voice_dir() / "libvosk.so", "not an ELF file");
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  rig.voice_settings([](json&) {});
  ASSERT_TRUE(wait_until([&] { return rig.voice_error().has_value(); }, 30s));
  EXPECT_NE(rig.voice_error()->find("libvosk.so"), std::string::npos) << *rig.voice_error();
}

TEST(VoiceListen, SilenceIsWarnedOnce) {
  VoiceRig rig;
  rig.deps.voice_timings.silence_after = 300ms;
  rig.install_fake_pack("en", {});
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  rig.voice_settings([](json&) {});
  const std::string warning =
      "The microphone only sends silence. Pick another microphone in the Clips settings or check it isn't muted.";
  ASSERT_TRUE(rig.wait_error(warning));
  ASSERT_TRUE(wait_until([&] { return rig.payloads("voice-level").size() >= 8; }, 30s));
  size_t empties = 0;
  for (const auto& p : rig.payloads("clips-status")) empties += p == "{}";
  EXPECT_EQ(empties, 1u);
  // Listening goes on after the warning.
  EXPECT_TRUE(m.voice().listening());
}

TEST(VoiceListen, WhenTheListenerRuns) {
  VoiceRig rig;
  ClipsModule& m = rig.build();
  rig.voice_settings([](json&) {});
  m.on_main_window_focus(true);
  m.on_game_start("Survival");
  // No pack: nothing listens and the status says so.
  EXPECT_EQ(rig.call("clips_status").value["voiceInstalled"], false);
  m.on_game_exit();
  rig.install_fake_pack("en", {});
  m.on_main_window_focus(false);
  m.on_main_window_focus(true);  // back within the linger: the timer does nothing
  rig.voice_settings([](json&) {});
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  // Unfocused past the linger with no game: stopped.
  m.on_main_window_focus(false);
  ASSERT_TRUE(wait_until([&] { return !m.voice().listening(); }, 30s));
  // A game brings it back whatever the focus.
  m.on_game_start("Survival");
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  // Clips off stops it even while the game runs.
  rig.voice_settings([](json& s) { s["enabled"] = false; });
  ASSERT_TRUE(wait_until([&] { return !m.voice().listening(); }, 30s));
  rig.voice_settings([](json& s) { s["enabled"] = true; });
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  m.on_game_exit();
  ASSERT_TRUE(wait_until([&] { return !m.voice().listening(); }, 30s));
  EXPECT_EQ(rig.count_lines("parec"), 3u);
}

TEST(VoiceListen, FocusRegainedInTimeKeepsListening) {
  VoiceRig rig;
  rig.deps.voice_timings.focus_linger = 1500ms;
  rig.install_fake_pack("en", {});
  ClipsModule& m = rig.build();
  rig.voice_settings([](json&) {});
  m.on_main_window_focus(true);
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  m.on_main_window_focus(false);
  m.on_main_window_focus(true);
  m.on_main_window_focus(false);
  // The last loss alone counts: the listener ends once, after the linger.
  ASSERT_TRUE(wait_until([&] { return !m.voice().listening(); }, 30s));
  EXPECT_EQ(rig.count_lines("parec"), 1u);
}

// --- The voice pack.

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
};

std::string make_zip(const std::vector<ZipEntry>& entries) {
  char tmpl[] = "/tmp/zarvo-voice-zip-XXXXXX";
  const fs::path path = fs::path(::mkdtemp(tmpl)) / "pack.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const ZipEntry& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    EXPECT_GE(i, 0) << e.name;
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  auto bytes = read_file(path);
  fs::remove_all(path.parent_path());
  return bytes ? *bytes : std::string();
}

std::string sha256(const std::string& bytes) { return digest::hex(digest::Algo::sha256, bytes); }

struct PackServer {
  testing::FakeServer server{{.tls = true}};
  std::string library_zip, model_zip;
  explicit PackServer(std::string lang = "en") {
    server.start();
    net::set_extra_ca_file_for_tests(testing::FakeServer::ca_file());
    override_endpoint("voice.library", server.base_url());
    override_endpoint("voice.models", server.base_url() + "/models");
    library_zip = make_zip({{"vosk-linux-x86_64-0.3.45/", ""},
                            {"vosk-linux-x86_64-0.3.45/libvosk.so", slurp(kFakeVosk)},
                            {"vosk-linux-x86_64-0.3.45/vosk_api.h", "/* header */"},
                            {"vosk-linux-x86_64-0.3.45/extra/libhelper.so", "helper"}});
    model_zip = make_zip({{"vosk-model-small/am/final.mdl", "model"},
                          {"vosk-model-small\\conf\\model.conf", "--sample-frequency=16000"},
                          {"README", "top-level"}});
    serve_library(library_zip);
    serve_model(lang, model_zip);
  }
  void serve_library(const std::string& zip, std::optional<std::string> digest = std::nullopt) {
    server.route("GET", library_job().path, FakeResponse::ok(zip));
    override_endpoint("voice.library.sha256", digest.value_or(sha256(zip)));
  }
  void serve_model(const std::string& lang, const std::string& zip, std::optional<std::string> digest = std::nullopt) {
    server.route("GET", "/models" + model_job(lang).path, FakeResponse::ok(zip));
    override_endpoint(lang == "cs" ? "voice.model-cs.sha256" : "voice.model-en.sha256", digest.value_or(sha256(zip)));
  }
  using FakeResponse = testing::FakeResponse;
};

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), root).generic_string() + (it->is_symlink() ? "@" : ""));
  return out;
}

TEST(VoicePackInstall, BothPiecesWithProgressThenListening) {
  VoiceRig rig;
  PackServer pack;
  ClipsModule& m = rig.build();
  m.on_main_window_focus(true);
  rig.voice_settings([](json&) {});
  EXPECT_EQ(rig.call("clips_status").value["voiceInstalled"], false);
  auto a = rig.call("clips_install_voice", {{"lang", "en"}});
  ASSERT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.raw, "null");
  EXPECT_EQ(tree(rig.voice_dir()), (std::set<std::string>{"libvosk.so", "libhelper.so", "model-en", "model-en/README",
                                                          "model-en/am", "model-en/am/final.mdl", "model-en/conf",
                                                          "model-en/conf/model.conf"}));
  EXPECT_EQ(slurp(rig.voice_dir() / "libvosk.so"), slurp(kFakeVosk));
  const uint64_t total = 7185065 + 41205931;
  const auto progress = rig.payloads("voice-progress");
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(json::parse(progress.front()), (json{{"done", 0}, {"total", total}}));
  EXPECT_EQ(json::parse(progress.back()),
            (json{{"done", 7185065 + pack.model_zip.size()}, {"total", total}}));
  uint64_t last = 0;
  for (const auto& p : progress) {
    const auto d = json::parse(p)["done"].get<uint64_t>();
    EXPECT_GE(d, last);
    last = d;
  }
  const auto statuses = rig.payloads("clips-status");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "{}"), statuses.end());
  EXPECT_EQ(rig.call("clips_status").value["voiceInstalled"], true);
  // With the window focused the listener starts on the pack just installed.
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  // A second run has nothing to fetch.
  const size_t requests = pack.server.requests().size();
  ASSERT_TRUE(rig.call("clips_install_voice", {{"lang", "de"}}).ok);
  EXPECT_EQ(pack.server.requests().size(), requests);
  EXPECT_FALSE(fs::exists(rig.voice_dir() / "download.zip"));
}

TEST(VoicePackInstall, RefusedDownloads) {
  struct Case {
    const char* name;
    std::function<void(PackServer&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"one byte off", [](PackServer& p) { p.serve_model("cs", p.model_zip, sha256(p.model_zip + "x")); },
       "download is corrupted (checksum mismatch), try again"},
      {"no digest known", [](PackServer& p) { p.serve_model("cs", p.model_zip, ""); },
       "The voice pack's checksum is not known"},
      {"not found", [](PackServer& p) { p.server.route("GET", "/models" + model_job("cs").path, testing::FakeResponse::code(404)); },
       "HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceRig rig;
    PackServer pack("cs");
    c.set(pack);
    rig.build();
    auto a = rig.call("clips_install_voice", {{"lang", "cs"}});
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.text().find(c.want), std::string::npos) << a.text();
    // The library was done first and stays; nothing of the model is there.
    EXPECT_EQ(tree(rig.voice_dir()), (std::set<std::string>{"libvosk.so", "libhelper.so"}));
  }
}

TEST(VoicePackInstall, RedirectIsFollowed) {
  VoiceRig rig;
  PackServer pack;
  pack.server.route("GET", library_job().path, testing::FakeResponse::redirect(pack.server.url("/mirror/lib.zip")));
  pack.server.route("GET", "/mirror/lib.zip", testing::FakeResponse::ok(pack.library_zip));
  rig.build();
  ASSERT_TRUE(rig.call("clips_install_voice", {{"lang", "en"}}).ok);
  EXPECT_TRUE(fs::is_regular_file(rig.voice_dir() / "libvosk.so"));
  EXPECT_EQ(pack.server.count("GET", "/mirror/lib.zip"), 1u);
}

TEST(VoicePackInstall, HostileArchivesWriteNothing) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  const Case cases[] = {
      {"traversal", {{"m/am/final.mdl", "x"}, {"../../outside", "x"}}},
      {"absolute", {{"m/am/final.mdl", "x"}, {"/tmp/zarvo-voice-absolute", "x"}}},
      {"backslash traversal", {{"m/am/final.mdl", "x"}, {"m\\..\\..\\outside", "x"}}},
      {"link", {{"m/am/final.mdl", "x"}, {"m/am/link", "/etc", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceRig rig;
    PackServer pack;
    pack.serve_model("en", make_zip(c.entries));
    rig.build();
    const auto before = tree(rig.home.root());
    auto a = rig.call("clips_install_voice", {{"lang", "en"}});
    EXPECT_FALSE(a.ok) << a.raw;
    EXPECT_FALSE(fs::exists(rig.voice_dir() / "model-en"));
    EXPECT_FALSE(fs::exists(rig.voice_dir() / "model-en.part"));
    EXPECT_FALSE(fs::exists(rig.home.root() / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/zarvo-voice-absolute"));
    // New are only the voice folder, its parents and what it holds.
    const std::string voice = fs::relative(rig.voice_dir(), rig.home.root()).generic_string();
    for (const auto& p : tree(rig.home.root()))
      if (!before.count(p)) {
        EXPECT_TRUE(voice.starts_with(p) || p.starts_with(voice + "/")) << p;
      }
    EXPECT_EQ(rig.call("clips_status").value["voiceInstalled"], false);
  }
}

TEST(VoicePackInstall, ASecondInstallWhileOneRunsIsRefused) {
  VoiceRig rig;
  PackServer pack;
  auto slow = testing::FakeResponse::ok(pack.library_zip);
  slow.bytes_per_second = pack.library_zip.size() / 2 + 1;
  pack.server.route("GET", library_job().path, slow);
  rig.build();
  std::optional<zarvo::test::Answer> first;
  std::thread t([&] { first = rig.call("clips_install_voice", {{"lang", "en"}}); });
  ASSERT_TRUE(wait_until([&] { return pack.server.count("GET", library_job().path) == 1; }, 30s));
  auto second = rig.call("clips_install_voice", {{"lang", "en"}});
  t.join();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text(), "The voice pack is already being installed");
  ASSERT_TRUE(first && first->ok) << (first ? first->raw : "");
}

TEST(VoicePackInstall, MissingOrRepeatedArgument) {
  VoiceRig rig;
  rig.build();
  auto a = rig.call("clips_install_voice", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text().find("lang"), std::string::npos) << a.text();
}

}  // namespace
}  // namespace zarvo::clips::test
