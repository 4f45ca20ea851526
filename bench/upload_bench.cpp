// Social uploads against the same loopback fake (TLS, which hashes what
// arrives) in the same run as their reference:
//   file:    a social upload of a file beside curl --data-binary of it, with
//            this process's resident-memory growth during the upload;
//   paste:   a pasted picture as the page sends it (a JSON list of bytes)
//            through the argument reader and the dispatcher, beside curl of
//            the same bytes, with the peak resident set above idle;
//   publish: clips_publish of a generated 1080p clip beside the same two
//            ffmpeg runs and the two uploads and the entry done with curl.
// Usage: upload_bench [rounds] [megabytes | seconds] [file | paste | publish]
#include <cstdlib>
#include <future>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "commands/args_body.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/module_clock.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

// Finds the line that starts with the field and reads the number after it; strtol skips the blanks
// and stops at the unit. The field must include its colon, as in "VmHWM:". Without such a line the
// result is -1.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

// Starts a new peak for VmHWM.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes blocks of 1 MiB and cuts the last one to what is left, so 300 << 20 bytes take 300 full
// blocks. The fixed seed makes the content the same in each run.
void write_random(const std::filesystem::path& file, uint64_t bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
  }
}

// Builds the reference upload with the same token as the service. The empty Expect header stops
// curl from waiting for a "100 Continue" before it sends the body. Paths and names stand in single
// quotes and the name goes into the query as it is, so neither may hold a quote or characters that
// need escaping.
std::string curl_upload(testing::FakeSocial& fake, const std::filesystem::path& file, const std::string& name) {
  return fmt::format(
      "curl -sS -o /dev/null --cacert '{}' -H 'Expect:' -H 'Authorization: Bearer bench-token' --data-binary @'{}' "
      "'{}'",
      testing::FakeServer::ca_file(), file.string(),
      fake.server().url(std::string(testing::FakeSocial::kBase) + "/upload?name=" + name));
}

// Waits for the command and drops its output; a failure prints the full command so that it can be
// repeated by hand.
bool run_ok(const std::string& cmd) {
  int status = 0;
  bench::run_capture(cmd, status);
  if (status != 0) fmt::print(stderr, "failed ({}): {}\n", status, cmd);
  return status == 0;
}

// The resident set at this moment, unlike VmHWM, which holds the highest value since the last
// reset. It is -1 when the line is not found.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string mode = argc > 3 ? argv[3] : "file";
  // The unit depends on the mode, which is why the mode is read first: seconds of video for
  // publish, MiB for the other two.
  const uint64_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : mode == "publish" ? 60 : mode == "paste" ? 5 : 300;
  test::TempHome home;
  // The fake service's certificates are the test CA's.
  net::HttpClient http(real_clock(), net::ClientOptions{.extra_ca_file = testing::FakeServer::ca_file()});
  testing::FakeSocial fake;
  // The same token appears here, in save_token below and in the curl headers; all three must agree
  // for both sides to be accepted.
  fake.add_player("bench-token", "u-bench", "Bench");
  accounts::Account a;
  a.id = "offline-Bench";
  a.kind = "offline";
  a.username = "Bench";
  a.uuid = accounts::offline_uuid("Bench");
  const auto clips_dir = home.data() / "clips";
  std::filesystem::create_directories(clips_dir);
  std::vector<double> ours, theirs;
  long growth_kb = 0;
  // The service receives pointers and lambdas that refer to locals of main. They are declared
  // before it and so outlive it.
  social::SocialDeps deps;
  deps.settings = &home.settings();
  deps.http = &http;
  deps.endpoints = fake.endpoints();
  deps.fresh_account = [&]() -> rt::Task<Result<accounts::Account>> { co_return a; };
  deps.clips_dir = [&] { return clips_dir; };
  // The service uses this fixed path, while the reference commands find ffmpeg through PATH. The
  // publish ratio means something only if both lead to the same program.
  deps.find_ffmpeg = [](std::string_view) -> std::optional<std::filesystem::path> { return "/usr/bin/ffmpeg"; };
  social::SocialService social(std::move(deps));
  // The token is stored under the account's id before sign_in, and the sign-in has to succeed
  // before any upload is timed.
  social.save_token(a.id, "bench-token");
  if (auto s = test::run_task(social.sign_in()); !s) {
    fmt::print(stderr, "sign-in failed: {}\n", s.error().render());
    return 1;
  }
  Dispatcher dispatcher(JobRegistry::create());
  social.register_commands(dispatcher);
  // A call as the window hands it over: its body text, read and dispatched.
  auto call = [&](const std::string& name, std::string_view body) -> std::pair<bool, std::string> {
    auto args = read_command_args(name, body);
    if (!args) return {false, args.error().render()};
    // The promise is shared with the responder, so it lives as long as the callback does. The
    // callback may run only once, since a second set_value throws.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answered = promise->get_future();
    Invocation inv;
    inv.name = name;
    inv.args = std::move(*args);
    inv.responder = Responder([promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
    dispatcher.dispatch(std::move(inv));
    // Blocks until the responder is called, which turns the command into a plain call that can be
    // timed from outside.
    return answered.get();
  };

  if (mode == "file") {
    const auto file = home.data() / "upload.bin";
    write_random(file, size << 20);
    for (int r = 0; r < rounds; ++r) {
      // Taken before the clock starts and compared with a second reading after it stops, so
      // neither reading of /proc is timed. The largest difference of all rounds is kept.
      const long before = rss_kb();
      const auto t0 = Steady::now();
      auto up = test::run_task(social.upload_file(file.string()));
      ours.push_back(bench::secs_since(t0));
      growth_kb = std::max(growth_kb, rss_kb() - before);
      if (!up) {
        fmt::print(stderr, "upload failed: {}\n", up.error().render());
        return 1;
      }
      // The curl time includes starting the process, which weighs more the smaller the file is.
      const auto t1 = Steady::now();
      if (!run_ok(curl_upload(fake, file, "upload.bin"))) return 1;
      theirs.push_back(bench::secs_since(t1));
    }
  } else if (mode == "paste") {
    const auto file = home.data() / "paste.png";
    write_random(file, size << 20);
    // The content is random despite the .png name, and curl sends the same file, so both sides
    // carry equal bytes.
    const std::string bytes = *read_file(file);
    for (int r = 0; r < rounds; ++r) {
      // The page's body: the text the window receives (made before the timing:
      // it is the page's work).
      std::string body = R"({"name":"paste.png","data":[)";
      // A byte takes at most three digits and a comma, so four characters each plus room for the
      // wrapper rule out a reallocation. For 5 MiB that reserves about 21 MB, of which some 18.7
      // MB are used.
      body.reserve(bytes.size() * 4 + 64);
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) body += ',';
        // Without the cast a byte such as 0xFF could come out as -1 instead of 255.
        body += std::to_string(static_cast<unsigned char>(bytes[i]));
      }
      body += "]}";
      if (r == 0) fmt::print("body {:.1f} MB of text\n", body.size() / 1e6);
      // The peak restarts after the body is built, so the body counts towards the resident set
      // before the call and the peak covers only the call and what it allocates.
      reset_peak();
      const long before = rss_kb();
      const auto t0 = Steady::now();
      {
        // The text moves into a temporary that lives until the call returns, and body is left
        // empty. The large buffer is thus freed before the clock is read again.
        auto [ok, answer] = call("social_upload_bytes", std::exchange(body, std::string()));
        if (!ok) {
          fmt::print(stderr, "paste failed: {}\n", answer);
          return 1;
        }
      }
      ours.push_back(bench::secs_since(t0));
      growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before);
      const auto t1 = Steady::now();
      if (!run_ok(curl_upload(fake, file, "paste.png"))) return 1;
      theirs.push_back(bench::secs_since(t1));
    }
  } else if (mode == "publish") {
    const auto clip = clips_dir / "clip.mp4";
    fmt::print("making a {} s 1080p clip...\n", size);
    // Makes a 60 fps test picture with a tone, once and outside the timing. It lies in the clips
    // folder that the service was given.
    if (!run_ok(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -f lavfi -i "
                            "sine=frequency=440 -t {} -c:v libx264 -preset ultrafast -g 60 -c:a aac '{}'",
                            size, clip.string())))
      return 1;
    const auto scratch = home.data() / "direct";
    std::filesystem::create_directories(scratch);
    // The duration has to match the clip made above: 60 s gives 60000.
    const Json publish = {{"path", clip.string()}, {"title", "t"}, {"description", ""}, {"tags", Json::array()},
                          {"hashtags", Json::array()}, {"durationMs", size * 1000}, {"captured", 0},
                          {"unlisted", false}};
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Steady::now();
      auto [ok, answer] = call("clips_publish", publish.dump());
      ours.push_back(bench::secs_since(t0));
      if (!ok) {
        fmt::print(stderr, "publish failed: {}\n", answer);
        return 1;
      }
      const auto video = scratch / "v.mp4", still = scratch / "v.jpg";
      const auto t1 = Steady::now();
      // Each step needs the one before, and && stops at the first failure. The still is cut from
      // the finished v.mp4 at 1 s, so the clip must be longer than that, and -t 60 limits a longer
      // clip to its first minute. The -2 keeps the width even: 1920x1080 becomes 1280x720, and the
      // still 640x360.
      bool good =
          run_ok(fmt::format("ffmpeg -nostdin -y -loglevel error -i '{}' -t 60 -vf scale=-2:720 -c:v libx264 -preset "
                             "veryfast -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart '{}'",
                             clip.string(), video.string())) &&
          run_ok(fmt::format("ffmpeg -nostdin -y -loglevel error -ss 1 -i '{}' -frames:v 1 -vf scale=-2:360 '{}'",
                             video.string(), still.string())) &&
          run_ok(curl_upload(fake, video, "v.mp4")) && run_ok(curl_upload(fake, still, "v.jpg")) &&
          run_ok(fmt::format("curl -sS -o /dev/null --cacert '{}' -H 'Authorization: Bearer bench-token' -H "
                             "'Content-Type: application/json' --data-binary '{}' '{}'",
                             testing::FakeServer::ca_file(), R"({"url":"u","thumb":"t","title":"t"})",
                             fake.server().url(std::string(testing::FakeSocial::kBase) + "/clips/publish")));
      // The time of a failed chain is stored too, but the next line leaves main before any median
      // is taken.
      theirs.push_back(bench::secs_since(t1));
      if (!good) return 1;
    }
  } else {
    // A wrong mode ends with 2, a failed step with 1.
    fmt::print(stderr, "unknown mode {}\n", mode);
    return 2;
  }
  // The dispatcher is closed before its jobs are cancelled, and the jobs get up to 30 s to end
  // before the service whose commands they run is stopped.
  dispatcher.close();
  dispatcher.jobs().cancel_all();
  dispatcher.jobs().wait_idle(std::chrono::seconds(30));
  social.stop(std::chrono::seconds(10));
  // A ratio above 1 means slower than the reference: 2.4 s against 2.0 s is 1.20. The goals are
  // only printed; missing one does not change the exit code.
  const double o = bench::median(ours), t = bench::median(theirs);
  if (mode == "file")
    fmt::print("upload {} MB: ours {:.2f} s, curl {:.2f} s, ratio {:.2f} (goal 1.2); resident growth {} KiB (goal "
               "32768); load {}\n",
               size, o, t, o / t, growth_kb, bench::load_average());
  else if (mode == "paste")
    fmt::print("paste {} MB: ours {:.3f} s, curl {:.3f} s, ratio {:.2f} (goal 3); peak resident {} KiB above the "
               "resident set before the call (goal 65536); load {}\n",
               size, o, t, o / t, growth_kb, bench::load_average());
  else
    fmt::print("publish {} s 1080p: ours {:.2f} s, direct {:.2f} s, ratio {:.2f} (goal 1.1); load {}\n", size, o, t,
               o / t, bench::load_average());
  return 0;
}
