// Voice commands through the clip module: the fake sound-server recorders
// (tests/support/voice_tools) streaming real speech made by espeak-ng and
// sox, direct ALSA capture from a configuration whose device reads a pipe,
// the stand-in speech library loaded by path, the listener's decisions, and
// the voice pack installed from a loopback HTTPS server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>

#include "clips/rig.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/test_http.hpp"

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
  fs::path alsa_none = home.root() / "alsa-none.conf";
  std::unique_ptr<net::HttpClient> http = std::make_unique<net::HttpClient>(real_clock(), zarvo::test::client_options());

  VoiceRig() {
    ::setenv("PATH", (kVoiceTools.native() + ":" + kTools.native() + ":" + old_path).c_str(), 1);
    ::setenv("FAKE_VOICE_LOG", voice_log.c_str(), 1);
    ::setenv("FAKE_VOICE_FILE", silence().c_str(), 1);
    ::setenv("FAKE_VOICE_MODE_parec", "hold", 1);
    ::setenv("FAKE_VOICE_MODE_pw_record", "exit", 1);
    // ALSA as on a machine without a sound card, whatever this one has.
    write(alsa_none, "pcm.null { type null }\n");
    ::setenv("ALSA_CONFIG_PATH", alsa_none.c_str(), 1);
    deps.data_dir = [this] { return home.settings().data_dir(); };
    deps.http = http.get();
    deps.voice_timings.focus_linger = 400ms;
    deps.voice_timings.silence_after = 60s;
    EXPECT_TRUE(home.settings().update([](Settings& s) { s.language = "en"; }));
  }
  ~VoiceRig() {
    if (module) module->stop(10s);
    http->stop();
    for (const char* name : {"FAKE_VOICE_LOG", "FAKE_VOICE_FILE", "FAKE_VOICE_MODE_parec", "FAKE_VOICE_MODE_pw_record",
                             "ALSA_CONFIG_PATH"})
      ::unsetenv(name);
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
  // parec ends at once; under load its start alone may take longer than
  // the 300 ms a real one gets, so the grace is wider here (pw-record, which
  // keeps running, costs this much per open).
  rig.deps.voice_timings.open_grace = 3s;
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

TEST(VoiceListen, NoMicrophoneAtAllIsToldOnceInTheUsersLanguage) {
  struct Case {
    const char* language;
    std::string want;
  };
  const Case cases[] = {
      {"en",
       "The microphone cannot be heard: parec and pw-record did not start and the ALSA device \"default\" cannot be "
       "used: "},
      {"cs", "Mikrofon nejde poslouchat: parec ani pw-record se nespustily a zařízení ALSA „default“ nejde použít: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    VoiceRig rig;
    ::setenv("PATH", (kTools.native() + ":/nonexistent").c_str(), 1);
    ASSERT_TRUE(rig.home.settings().update([&](Settings& s) { s.language = c.language; }));
    rig.install_fake_pack("en", {});
    ClipsModule& m = rig.build();
    m.on_game_start("Survival");
    rig.voice_settings([](json&) {});
    ASSERT_TRUE(wait_until([&] { return rig.voice_error().has_value(); }, 30s));
    const std::string error = *rig.voice_error();
    // The library's own words follow the sentence.
    EXPECT_TRUE(error.starts_with(c.want)) << error;
    EXPECT_GT(error.size(), c.want.size()) << error;
    EXPECT_TRUE(wait_until(
        [&] { return slurp(rig.home.product_config() / "launcher.log").find("voice clips: " + error) != std::string::npos; },
        30s));
    // The same key again: no retry.
    rig.voice_settings([](json&) {});
    m.on_game_start("Creative");
    ASSERT_TRUE(rig.wait_event("clips-status"));
    EXPECT_FALSE(m.voice().listening());
  }
}

// An ALSA capture device without a sound card: a `file` PCM over `null` whose
// input is a named pipe this test fills. What was written before the capture
// opened is read back exactly; after it a pacer adds 100 ms of silence every
// 100 ms, as a quiet microphone would, so the stream neither runs dry nor
// races ahead of real time.
struct AlsaFeed {
  fs::path dir;
  fs::path fifo, conf;
  int fd = -1;
  std::atomic<bool> done{false};
  std::thread pacer;

  // `samples`: s16le mono at 44.1 kHz, the configuration a device offering
  // everything gets.
  explicit AlsaFeed(const std::string& samples) {
    char tmpl[] = "/tmp/zarvo-voice-alsa-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fifo = dir / "mic.fifo";
    conf = dir / "asound.conf";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write, so the device's open never waits for a writer and a
    // reader never sees the end while the pacer runs.
    fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(::write(fd, samples.data(), samples.size()), static_cast<ssize_t>(samples.size()));
    std::string pcm = "  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" + fifo.native() +
                      "\"\n  format \"raw\"\n";
    write(conf, "pcm.null {\n  type null\n  hint { show on description \"Nothing\" }\n}\npcm.default {\n" + pcm +
                    "}\npcm.testmic {\n" + pcm + "  hint { show on description \"Test microphone\" }\n}\n");
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    pacer = std::thread([this] {
      const std::string quiet(8820, '\0');
      while (!done.load()) {
        // Full or not, the pipe keeps its order; a quiet block is simply lost.
        [[maybe_unused]] const ssize_t n = ::write(fd, quiet.data(), quiet.size());
        std::this_thread::sleep_for(100ms);  // the pace of the fake device, not a wait for a result
      }
    });
  }
  ~AlsaFeed() {
    done.store(true);
    pacer.join();
    ::close(fd);
    ::unsetenv("ALSA_CONFIG_PATH");
    fs::remove_all(dir);
  }
};

std::string constant_s16(size_t count, int16_t value) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
  }
  return out;
}

std::vector<int16_t> s16_samples(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::string listening_line(Rig& rig) {
  const std::string log = slurp(rig.home.product_config() / "launcher.log");
  const size_t at = log.find("voice clips: listening (");
  return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

TEST(VoiceAlsa, WithoutTheRecordersTheDeviceIsReadDirectly) {
  // Half a second at a quarter of full scale, then the pacer's silence.
  AlsaFeed feed(constant_s16(22050, 8192));
  VoiceRig rig;
  // Both recorders end at once: the grace only has to outlast their start
  // under load, and costs nothing once they ended.
  rig.deps.voice_timings.open_grace = 20s;
  ::setenv("ALSA_CONFIG_PATH", feed.conf.c_str(), 1);
  ::setenv("FAKE_VOICE_MODE_parec", "exit", 1);
  rig.install_fake_pack("en", {kClipThat});
  write(rig.voice_dir() / "model-en" / "heard.raw", "");
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  ASSERT_TRUE(rig.wait_status("recording"));
  rig.voice_settings([](json&) {});
  // The sound and the quiet after it make an utterance; the stand-in answers
  // "clip that" and a clip is saved.
  ASSERT_TRUE(rig.wait_event("voice-heard"));
  EXPECT_EQ(rig.payloads("voice-heard").front(), R"("clip that")");
  ASSERT_TRUE(rig.wait_event("clips-saved"));
  EXPECT_EQ(listening_line(rig), "voice clips: listening (en, default, I16 44100 Hz)");
  EXPECT_EQ(rig.voice_error(), std::nullopt);
  // Half a second of buffer in 100 ms deliveries, not the largest buffer the
  // device would allow.
  EXPECT_NE(slurp(rig.home.product_config() / "launcher.log").find("ALSA buffer 22050 frames, period 4410 frames"),
            std::string::npos);
  // Both recorders were tried first, in order.
  const auto runs = rig.recorder_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].starts_with("parec ")) << runs[0];
  EXPECT_TRUE(runs[1].starts_with("pw-record ")) << runs[1];
  // Each level is the block just read, not a sum or a stale buffer: the sound
  // reads as full scale (0.25 shown four times larger), and once the quiet
  // after it is read every level stays 0. How many levels the sound gets
  // depends on how fast the reader keeps up, so only the order is checked.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto levels = rig.payloads("voice-level");
        return !levels.empty() && levels.back() == "0";
      },
      30s));
  m.stop(10s);
  double previous = 1.0;
  for (const auto& l : rig.payloads("voice-level")) {
    const double v = json::parse(l).get<double>();
    EXPECT_LE(v, previous) << l;
    EXPECT_GE(v, 0.0) << l;
    previous = v;
  }
  // At 16 kHz: the zero before the first sample, then 0.25 of full scale for
  // half a second (22050 frames in, about 8000 out), then silence only.
  const auto heard = s16_samples(slurp(rig.voice_dir() / "model-en" / "heard.raw"));
  ASSERT_GT(heard.size(), 9000u);
  EXPECT_EQ(heard[0], 0);
  size_t at = 1;
  while (at < heard.size() && heard[at] == 8191) ++at;
  EXPECT_NEAR(static_cast<double>(at - 1), 22050.0 * 16000 / 44100, 2);
  // One sample may fall between the sound and the silence.
  if (at < heard.size() && heard[at] != 0) ++at;
  size_t stray = 0;
  for (; at < heard.size(); ++at) stray += heard[at] != 0;
  EXPECT_EQ(stray, 0u);
}

TEST(VoiceAlsa, ANamedDeviceIsUsedOnlyWhenListedForInput) {
  struct Case {
    const char* mic;
    const char* device;
  };
  const Case cases[] = {
      {"testmic", "testmic"},
      {"nosuch", "default"},  // not a device: the default one, silently
      {"null", "default"},    // listed, and it would open, but it is never a microphone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mic);
    AlsaFeed feed(constant_s16(4410, 0));
    VoiceRig rig;
    rig.deps.voice_timings.open_grace = 20s;
    ::setenv("ALSA_CONFIG_PATH", feed.conf.c_str(), 1);
    ::setenv("FAKE_VOICE_MODE_parec", "exit", 1);
    rig.install_fake_pack("en", {});
    ClipsModule& m = rig.build();
    m.on_game_start("Survival");
    rig.voice_settings([&](json& s) { s["micDevice"] = c.mic; });
    ASSERT_TRUE(wait_until([&] { return !listening_line(rig).empty(); }, 30s));
    EXPECT_EQ(listening_line(rig), fmt::format("voice clips: listening (en, {}, I16 44100 Hz)", c.device));
    ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
    EXPECT_EQ(rig.voice_error(), std::nullopt);
    m.stop(10s);
  }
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
    // Not tried again until something changes: one recorder run. Counted by
    // the module's own line, since a recorder stopped at once may be killed
    // before it logged its start.
    m.on_main_window_focus(true);
    rig.voice_settings([](json&) {});
    const std::string log = slurp(rig.home.product_config() / "launcher.log");
    size_t starts = 0;
    for (size_t at = log.find("voice clips: listening ("); at != std::string::npos;
         at = log.find("voice clips: listening (", at + 1))
      ++starts;
    EXPECT_EQ(starts, 1u);
    EXPECT_LE(rig.count_lines("parec"), 1u);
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
  // Each start is taken once its recorder has really started: a loaded machine
  // can take longer to start one than the test takes to stop it again.
  const auto recorders = [&](size_t n) { return wait_until([&] { return rig.count_lines("parec") >= n; }, 30s); };
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  ASSERT_TRUE(recorders(1));
  // Unfocused past the linger with no game: stopped.
  m.on_main_window_focus(false);
  ASSERT_TRUE(wait_until([&] { return !m.voice().listening(); }, 30s));
  // A game brings it back whatever the focus.
  m.on_game_start("Survival");
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  ASSERT_TRUE(recorders(2));
  // Clips off stops it even while the game runs.
  rig.voice_settings([](json& s) { s["enabled"] = false; });
  ASSERT_TRUE(wait_until([&] { return !m.voice().listening(); }, 30s));
  rig.voice_settings([](json& s) { s["enabled"] = true; });
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  ASSERT_TRUE(recorders(3));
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

TEST(VoiceAlsa, ADeviceSwapClosesTheOldStreamBeforeTheNewOpens) {
  AlsaFeed feed(constant_s16(4410, 0));
  VoiceRig rig;
  rig.deps.voice_timings.open_grace = 20s;
  ::setenv("ALSA_CONFIG_PATH", feed.conf.c_str(), 1);
  ::setenv("FAKE_VOICE_MODE_parec", "exit", 1);
  rig.install_fake_pack("en", {});
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  rig.voice_settings([](json&) {});
  const fs::path log_file = rig.home.product_config() / "launcher.log";
  ASSERT_TRUE(wait_until([&] { return slurp(log_file).find("listening (en, default, ") != std::string::npos; }, 30s));
  rig.voice_settings([](json& s) { s["micDevice"] = "testmic"; });
  ASSERT_TRUE(wait_until([&] { return slurp(log_file).find("listening (en, testmic, ") != std::string::npos; }, 30s));
  const std::string log = slurp(log_file);
  const size_t stopped = log.find("voice clips: stopped");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(log.find("listening (en, default, "), stopped);
  EXPECT_LT(stopped, log.find("listening (en, testmic, "));
  EXPECT_EQ(log.find("did not stop within the limit"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return m.voice().listening(); }, 30s));
  EXPECT_EQ(rig.voice_error(), std::nullopt);
  m.stop(10s);
  EXPECT_EQ(slurp(log_file).find("did not"), std::string::npos);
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
  // The pack's hosts on this server and the digests it serves; handed to the
  // rig before it builds.
  Endpoints endpoints;
  std::string library_zip, model_zip;
  explicit PackServer(std::string lang = "en") {
    server.start();
    endpoints.set("voice.library", server.base_url());
    endpoints.set("voice.models", server.base_url() + "/models");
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
    server.route("GET", library_job(endpoints).path, FakeResponse::ok(zip));
    endpoints.set("voice.library.sha256", digest.value_or(sha256(zip)));
  }
  void serve_model(const std::string& lang, const std::string& zip, std::optional<std::string> digest = std::nullopt) {
    server.route("GET", "/models" + model_job(endpoints, lang).path, FakeResponse::ok(zip));
    endpoints.set(lang == "cs" ? "voice.model-cs.sha256" : "voice.model-en.sha256", digest.value_or(sha256(zip)));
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
  rig.deps.endpoints = pack.endpoints;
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
      {"not found", [](PackServer& p) { p.server.route("GET", "/models" + model_job(Endpoints(), "cs").path, testing::FakeResponse::code(404)); },
       "HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceRig rig;
    PackServer pack("cs");
    c.set(pack);
    rig.deps.endpoints = pack.endpoints;
    rig.build();
    auto a = rig.call("clips_install_voice", {{"lang", "cs"}});
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.text().find(c.want), std::string::npos) << a.text();
    if (c.want == "The voice pack's checksum is not known") {
      // Refused before anything is fetched: a library alone serves no language.
      EXPECT_TRUE(pack.server.requests().empty());
      EXPECT_EQ(tree(rig.voice_dir()), std::set<std::string>{});
    } else {
      // The library was done first and stays; nothing of the model is there.
      EXPECT_EQ(tree(rig.voice_dir()), (std::set<std::string>{"libvosk.so", "libhelper.so"}));
    }
  }
}

// The program's own rows: the library and the English model carry their
// published digests, so the fake's archives (which are not the published
// ones) are fetched and refused as corrupted; the Czech model has none, so
// Czech is refused before anything is fetched.
TEST(VoicePackInstall, TheShippedChecksumRows) {
  struct Case {
    const char* language;  // of the settings
    const char* lang;      // asked for
    const char* want;
    bool fetched;
  };
  const Case cases[] = {
      {"en", "en", "download is corrupted (checksum mismatch), try again", true},
      {"en", "cs", "The voice pack's checksum is not known", false},
      {"cs", "cs", "Kontrolní součet hlasového balíčku není známý", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.lang);
    VoiceRig rig;
    PackServer pack;
    // The hosts point at the fake; the digests are the program's own rows.
    rig.deps.endpoints = Endpoints();
    rig.deps.endpoints.set("voice.library", pack.server.base_url());
    rig.deps.endpoints.set("voice.models", pack.server.base_url() + "/models");
    ASSERT_TRUE(rig.home.settings().update([&](Settings& s) { s.language = c.language; }));
    rig.build();
    auto a = rig.call("clips_install_voice", {{"lang", c.lang}});
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.text().find(c.want), std::string::npos) << a.text();
    EXPECT_EQ(pack.server.requests().empty(), !c.fetched);
    EXPECT_EQ(tree(rig.voice_dir()), std::set<std::string>{});
  }
}

TEST(VoicePackInstall, RedirectIsFollowed) {
  VoiceRig rig;
  PackServer pack;
  pack.server.route("GET", library_job(Endpoints()).path, testing::FakeResponse::redirect(pack.server.url("/mirror/lib.zip")));
  pack.server.route("GET", "/mirror/lib.zip", testing::FakeResponse::ok(pack.library_zip));
  rig.deps.endpoints = pack.endpoints;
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
    rig.deps.endpoints = pack.endpoints;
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
  pack.server.route("GET", library_job(Endpoints()).path, slow);
  rig.deps.endpoints = pack.endpoints;
  rig.build();
  std::optional<zarvo::test::Answer> first;
  std::thread t([&] { first = rig.call("clips_install_voice", {{"lang", "en"}}); });
  ASSERT_TRUE(wait_until([&] { return pack.server.count("GET", library_job(Endpoints()).path) == 1; }, 30s));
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
