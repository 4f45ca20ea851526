// The download list, its commands and events, and the image fetch.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "commands/events.hpp"
#include "core/clock.hpp"
#include "downloads/downloads.hpp"
#include "net/http.hpp"
#include "net/net_test_util.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;

class Capture final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == "downloads") lists_.push_back(std::move(payload));
  }
  std::vector<std::string> lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lists_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lists_;
};

// Each test builds its own list with a capturing sink and binds its commands
// to a dispatcher of its own. The sampler task is kept out of the way (a
// period of an hour): tests sample by hand, on a fake clock where it matters.
class Downloads : public ::testing::Test {
 protected:
  Downloads() { build({}); }
  ~Downloads() override { module_->stop(); }

  // Replaces the list (and its commands) with one made from deps; the events
  // always go to this test's capture.
  void build(DownloadsDeps deps) {
    if (module_) module_->stop();
    deps.events = &capture_;
    if (!deps.http) deps.http = &zarvo::test::http();
    if (deps.sample_period == DownloadsDeps{}.sample_period) deps.sample_period = std::chrono::hours(1);
    module_ = DownloadsModule::create(std::move(deps));
    module_->register_commands(dispatcher_);
  }
  DownloadsModule& m() { return *module_; }
  test::Answer call(const std::string& name, Json args = Json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }
  Capture& capture() { return capture_; }

  void settle() { ASSERT_TRUE(test::wait_until([this] { return !module_->event_pending(); })); }
  // The newest "downloads" event, after coalescing has settled.
  Json last_event() {
    settle();
    auto lists = capture_.lists();
    return lists.empty() ? Json() : Json::parse(lists.back());
  }
  Json entry(uint64_t id) {
    for (const auto& e : module_->snapshot())
      if (e["id"] == id) return e;
    return Json();
  }
  test::TempHome home_;
  FakeClock fake_clock_;  // for the tests that build their list on it
  Capture capture_;  // outlives the module, which stops before it goes
  Dispatcher dispatcher_{JobRegistry::create()};
  std::shared_ptr<DownloadsModule> module_;
  // The tests' own download workers (as a modpack's would be); last, so they
  // end before anything they use goes.
  rt::TaskScope workers_{"test workers"};
};

TEST_F(Downloads, IdsCountUpAndAreNotReused) {
  auto a = m().register_download("A");
  auto b = m().register_download("B");
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);
  m().finish(a.id, std::nullopt);
  m().finish(b.id, std::nullopt);
  m().clear();
  EXPECT_TRUE(m().snapshot().empty());
  EXPECT_EQ(m().register_download("C").id, 3u);
}

TEST_F(Downloads, InfoKeysInOrder) {
  auto h = m().register_download("Pack \"one\"");
  h.total->store(1000);
  h.done->store(250);
  EXPECT_EQ(m().snapshot_json(),
            "[{\"id\":1,\"name\":\"Pack \\\"one\\\"\",\"kind\":\"modpack\",\"done\":250,\"total\":1000,"
            "\"speed\":0,\"etaSecs\":0,\"status\":\"running\",\"error\":null}]");
}

struct StateCase {
  const char* name;
  const char* start;   // "running", "paused", or a finish: "done", "error", "canceled"
  DownloadAction action;
  const char* expect;  // status afterwards
  bool expect_paused;
  bool expect_canceled;
};

class StateTable : public Downloads, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTable, Transitions) {
  const auto& c = GetParam();
  auto h = m().register_download("x");
  std::string start = c.start;
  if (start == "paused") m().set_state(h.id, DownloadAction::pause);
  if (start == "done") m().finish(h.id, std::nullopt);
  if (start == "error") m().finish(h.id, "boom");
  if (start == "canceled") m().set_state(h.id, DownloadAction::cancel);
  capture().clear();
  m().set_state(h.id, c.action);
  EXPECT_EQ(entry(h.id)["status"], c.expect);
  EXPECT_EQ(h.control->paused(), c.expect_paused);
  EXPECT_EQ(h.control->canceled(), c.expect_canceled);
  // Every state request emits, also when nothing changed.
  EXPECT_EQ(last_event()[0]["status"], c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateTable,
    ::testing::Values(StateCase{"pause_running", "running", DownloadAction::pause, "paused", true, false},
                      StateCase{"resume_paused", "paused", DownloadAction::resume, "running", false, false},
                      StateCase{"cancel_paused", "paused", DownloadAction::cancel, "canceled", true, true},
                      StateCase{"cancel_running", "running", DownloadAction::cancel, "canceled", false, true},
                      StateCase{"pause_done_unchanged", "done", DownloadAction::pause, "done", false, false},
                      StateCase{"resume_canceled_unchanged", "canceled", DownloadAction::resume, "canceled", false,
                                true},
                      StateCase{"pause_error_unchanged", "error", DownloadAction::pause, "error", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Downloads, FinishRules) {
  auto ok = m().register_download("ok");
  ok.total->store(1000);
  ok.done->store(900);
  m().finish(ok.id, std::nullopt);
  EXPECT_EQ(entry(ok.id)["status"], "done");
  EXPECT_EQ(entry(ok.id)["done"], 1000);

  auto unknown_total = m().register_download("u");
  unknown_total.done->store(77);
  m().finish(unknown_total.id, std::nullopt);
  EXPECT_EQ(entry(unknown_total.id)["done"], 77);
  EXPECT_EQ(entry(unknown_total.id)["etaSecs"], 0);

  auto bad = m().register_download("bad");
  m().finish(bad.id, "Server said no");
  EXPECT_EQ(entry(bad.id)["status"], "error");
  EXPECT_EQ(entry(bad.id)["error"], "Server said no");

  auto canceled = m().register_download("c");
  m().set_state(canceled.id, DownloadAction::cancel);
  m().finish(canceled.id, "canceled");
  EXPECT_EQ(entry(canceled.id)["status"], "canceled");
  EXPECT_TRUE(entry(canceled.id)["error"].is_null());

  capture().clear();
  m().finish(999, std::nullopt);  // unknown: still emits
  EXPECT_FALSE(last_event().is_null());
}

TEST_F(Downloads, ClearKeepsRunningAndPausedInOrder) {
  auto r1 = m().register_download("r1");
  auto d = m().register_download("d");
  auto p = m().register_download("p");
  auto e = m().register_download("e");
  auto c = m().register_download("c");
  auto r2 = m().register_download("r2");
  m().finish(d.id, std::nullopt);
  m().set_state(p.id, DownloadAction::pause);
  m().finish(e.id, "x");
  m().set_state(c.id, DownloadAction::cancel);
  m().clear();
  auto list = m().snapshot();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "r1");
  EXPECT_EQ(list[1]["name"], "p");
  EXPECT_EQ(list[2]["name"], "r2");
  EXPECT_EQ(last_event().size(), 3u);
  (void)r1;
  (void)r2;
}

TEST_F(Downloads, SpeedSamplesAndEta) {
  FakeClock& fake = fake_clock_;
  DownloadsDeps deps;
  deps.clock = &fake;
  build(deps);
  auto h = m().register_download("s");
  auto paused = m().register_download("p");
  h.total->store(10'000'000);
  m().set_state(paused.id, DownloadAction::pause);
  paused.done->store(5000);
  fake.sleep(1s);
  h.done->fetch_add(3'000'000);
  m().sample_speeds();
  EXPECT_EQ(entry(h.id)["speed"], 1'000'000);
  EXPECT_EQ(entry(h.id)["etaSecs"], 7);
  fake.sleep(1s);
  h.done->fetch_add(3'000'000);
  m().sample_speeds();
  EXPECT_EQ(entry(h.id)["speed"], 1'666'666);
  EXPECT_EQ(entry(h.id)["etaSecs"], 4'000'000 / 1'666'666);
  EXPECT_EQ(entry(paused.id)["speed"], 0);
  EXPECT_EQ(entry(paused.id)["etaSecs"], 0);
  // After a resume the first sample spans the whole pause.
  fake.sleep(3s);
  m().set_state(paused.id, DownloadAction::resume);
  paused.done->fetch_add(4000);  // 9000 since registration, 5 s ago
  m().sample_speeds();
  EXPECT_EQ(entry(paused.id)["speed"], 9000 / 5 / 3);
}

TEST_F(Downloads, BurstsAreCoalescedAndTheLastStateArrives) {
  auto h = m().register_download("burst");
  settle();
  capture().clear();
  for (int i = 0; i < 60; ++i) {
    h.done->store(static_cast<uint64_t>(i));
    m().set_state(h.id, i % 2 ? DownloadAction::pause : DownloadAction::resume);
  }
  m().finish(h.id, "the end");
  auto last = last_event();
  auto lists = capture().lists();
  EXPECT_LT(lists.size(), 10u);
  EXPECT_GE(lists.size(), 1u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["status"], "error");
  EXPECT_EQ(last[0]["error"], "the end");
  EXPECT_EQ(last[0]["done"], 59);
}

// The sampler task itself, on the real clock and a short period: it fills in
// the speed of running entries on its own, and stopping ends it for good and
// silences the list, so the sink may go right after.
TEST_F(Downloads, SamplerTaskRunsUntilStopped) {
  auto sink = std::make_unique<Capture>();
  DownloadsDeps deps;
  deps.http = &zarvo::test::http();
  deps.events = sink.get();
  deps.sample_period = std::chrono::milliseconds(5);
  auto list = DownloadsModule::create(deps);
  EXPECT_FALSE(list->sampling());  // started by the first entry, not before
  auto h = list->register_download("sampled");
  h.total->store(1u << 30);
  EXPECT_TRUE(list->sampling());
  // Only the sampler computes a speed: nothing else would make one appear.
  ASSERT_TRUE(test::wait_until([&] {
    h.done->fetch_add(4096);
    for (const std::string& l : sink->lists())
      if (Json::parse(l)[0]["speed"].get<uint64_t>() > 0) return true;
    return false;
  }));

  list->stop();
  EXPECT_FALSE(list->sampling());
  const size_t emitted = sink->lists().size();
  list->finish(h.id, std::nullopt);
  list->register_download("after");  // neither emits nor starts a sampler
  EXPECT_FALSE(list->sampling());
  EXPECT_EQ(sink->lists().size(), emitted);
  EXPECT_EQ(list->snapshot().size(), 2u);  // the list itself still works
  sink.reset();
  list.reset();
}

// A list dropped while its sampler waits ends the sampler on the way out;
// one dropped by the sampler's own last pass does not wait for itself.
TEST_F(Downloads, ListDroppedWhileItsSamplerRuns) {
  for (int round = 0; round < 10; ++round) {
    DownloadsDeps deps;
    deps.http = &zarvo::test::http();
    deps.events = &capture_;
    deps.sample_period = std::chrono::milliseconds(1);
    auto list = DownloadsModule::create(deps);
    auto h = list->register_download("dropped");
    h.done->store(1);
    // The first list comes from the registration, the next from a sample.
    ASSERT_TRUE(test::wait_until([&] { return capture_.lists().size() >= 2; }));
    capture_.clear();
    list.reset();
  }
}

TEST_F(Downloads, Commands) {
  auto h = m().register_download("cmd");
  auto list = call("download_list");
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["name"], "cmd");

  auto pause = call("download_pause", {{"id", h.id}});
  ASSERT_TRUE(pause.ok) << pause.text();
  EXPECT_TRUE(pause.value.is_null());
  EXPECT_TRUE(h.control->paused());
  EXPECT_EQ(entry(h.id)["status"], "paused");
  ASSERT_TRUE(call("download_resume", {{"id", h.id}}).ok);
  EXPECT_EQ(entry(h.id)["status"], "running");
  ASSERT_TRUE(call("download_cancel", {{"id", h.id}}).ok);
  EXPECT_TRUE(h.control->canceled());
  EXPECT_EQ(entry(h.id)["status"], "canceled");
  // Unknown ids change nothing and still answer null.
  auto unknown = call("download_pause", {{"id", 4242}});
  EXPECT_TRUE(unknown.ok);
  // Malformed ids are refused by the argument decoding.
  for (Json bad : {Json("1"), Json(-1), Json(1.5)}) {
    auto r = call("download_pause", {{"id", bad}});
    EXPECT_FALSE(r.ok) << bad.dump();
  }
  EXPECT_FALSE(call("download_resume").ok);
  ASSERT_TRUE(call("download_clear").ok);
  EXPECT_TRUE(m().snapshot().empty());
  // The modpack download belongs to the modpack code and is not registered here.
  auto modpack = call("download_modpack", {{"source", "x"}, {"project", "y"}, {"name", "z"}});
  EXPECT_FALSE(modpack.ok);
}

// A worker fetching through the file download, steered by the list's commands.
TEST_F(Downloads, WorkerPausedResumedAndCanceledThroughTheList) {
  FakeServer server;
  server.start();
  std::string body = test::route_slow_body(server, "/pack.zip", 200000, 60000, 'w');
  test::TempDir dir;

  // The promises are shared with the workers: a test that stops early must
  // not leave a worker fulfilling a promise on a dead stack.
  auto run_worker = [&](const std::string& name, std::shared_ptr<std::promise<void>> finished) {
    auto h = m().register_download(name);
    h.total->store(body.size());
    workers_.spawn([](std::shared_ptr<DownloadsModule> list, DownloadHandle h, net::DownloadTarget t,
                 std::shared_ptr<std::promise<void>> finished) -> rt::Task<void> {
      Status s = co_await net::download_file_with_progress(zarvo::test::http(), t, h.done, h.control);
      list->finish(h.id, s ? std::nullopt : std::optional<std::string>(s.error().render()));
      finished->set_value();
    }(module_, h, net::DownloadTarget{.url = server.url("/pack.zip"), .path = dir / (name + ".zip")}, finished));
    return h;
  };

  auto done_a = std::make_shared<std::promise<void>>();
  auto a = run_worker("a", done_a);
  test::wait_for_first_bytes(a.done);
  ASSERT_TRUE(call("download_pause", {{"id", a.id}}).ok);
  // Held: the server's further bytes wait in the socket buffers.
  test::wait_while_server_sends(server, 10000);
  uint64_t held = a.done->load();
  test::wait_while_server_sends(server, 10000);
  EXPECT_EQ(a.done->load(), held);
  EXPECT_EQ(entry(a.id)["status"], "paused");
  EXPECT_EQ(entry(a.id)["speed"], 0);
  ASSERT_TRUE(call("download_resume", {{"id", a.id}}).ok);
  done_a->get_future().wait();
  EXPECT_EQ(entry(a.id)["status"], "done");
  EXPECT_EQ(entry(a.id)["done"], body.size());
  EXPECT_EQ(test::slurp(dir / "a.zip"), body);

  auto done_b = std::make_shared<std::promise<void>>();
  auto b = run_worker("b", done_b);
  test::wait_for_first_bytes(b.done);
  ASSERT_TRUE(call("download_cancel", {{"id", b.id}}).ok);
  done_b->get_future().wait();
  auto last = last_event();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1]["status"], "canceled");
  EXPECT_TRUE(last[1]["error"].is_null());
  EXPECT_FALSE(std::filesystem::exists(dir / "b.zip"));
  EXPECT_EQ(test::count_part_files(dir.path()), 0);
}

// ---- Image fetch ----

std::string b64decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=' && !out.empty() && out.back() == '\0') {
    out.pop_back();
    break;
  }
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDRpicture", 15);
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpegdata!";
const std::string kGif = "GIF89a-gif";
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

struct ImageCase {
  const char* name;
  FakeResponse answer;
  const char* prefix;  // expected reply prefix; nullptr: an error
  std::string bytes;   // expected decoded bytes when ok
  // Filler bytes the answer gets when its case runs: gtest copies the table's
  // values in every process of this program, so a big body is not one of them.
  size_t filler = 0;
};

class ImageFetch : public Downloads, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageFetch, Table) {
  const auto& c = GetParam();
  FakeServer server;
  server.start();
  FakeResponse answer = c.answer;
  answer.body.append(c.filler, 'x');
  server.route("GET", "/img", answer);
  auto r = call("fetch_image", {{"url", server.url("/img")}});
  if (c.prefix) {
    ASSERT_TRUE(r.ok) << r.text();
    std::string text = r.value.get<std::string>();
    ASSERT_TRUE(text.starts_with(c.prefix)) << text;
    std::string decoded = b64decode(text.substr(std::string(c.prefix).size()));
    EXPECT_EQ(decoded.substr(0, c.bytes.size()), c.bytes);
  } else {
    EXPECT_FALSE(r.ok) << r.text();
    EXPECT_FALSE(r.text().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFetch,
    ::testing::Values(ImageCase{"png", FakeResponse::ok(kPng, "image/png"), "data:image/png;base64,", kPng},
                      ImageCase{"jpeg_labelled_as_what_it_is", FakeResponse::ok(kJpeg, "image/png"),
                                "data:image/jpeg;base64,", kJpeg},
                      ImageCase{"gif", FakeResponse::ok(kGif), "data:image/gif;base64,", kGif},
                      ImageCase{"webp", FakeResponse::ok(kWebp), "data:image/webp;base64,", kWebp},
                      ImageCase{"404_html_is_refused", FakeResponse::code(404, "<html>not here</html>"), nullptr, ""},
                      ImageCase{"404_with_png_body_is_refused", FakeResponse::code(404, kPng), nullptr, ""},
                      ImageCase{"html_200_is_not_a_picture", FakeResponse::ok("<html></html>", "text/html"), nullptr,
                                ""},
                      ImageCase{"empty_body", FakeResponse::ok(""), nullptr, ""},
                      ImageCase{"larger_than_the_cap", FakeResponse::ok(kPng), nullptr, "", kMaxImageBytes}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Downloads, ImageFetchErrorsAreTextsInTheUsersLanguage) {
  FakeServer server;
  server.start();
  server.route("GET", "/missing", FakeResponse::code(404, "<html>"));
  auto r = call("fetch_image", {{"url", server.url("/missing")}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text(), "Obrázek se nepodařilo stáhnout (404 Not Found)");
  // Not the web: refused, no local file read.
  auto f = call("fetch_image", {{"url", "file:///etc/hostname"}});
  EXPECT_FALSE(f.ok);
  EXPECT_FALSE(call("fetch_image").ok);
}

// The fetch goes through the client the list was given: a stopped one ends
// it before any request leaves.
TEST_F(Downloads, ImageFetchUsesTheGivenClient) {
  FakeServer server;
  server.start();
  server.route("GET", "/img.png", FakeResponse::ok(kPng));
  ASSERT_TRUE(call("fetch_image", {{"url", server.url("/img.png")}}).ok);
  server.clear_log();
  net::HttpClient stopped;
  stopped.stop();
  DownloadsDeps deps;
  deps.http = &stopped;
  build(deps);
  auto r = call("fetch_image", {{"url", server.url("/img.png")}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Downloads, ImageFromTheLocalLookupNeedsNoRequest) {
  char tmpl[] = "/tmp/zarvo-img-test-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    FILE* f = std::fopen((dir / "skin.png").c_str(), "wb");
    std::fwrite(kPng.data(), 1, kPng.size(), f);
    std::fclose(f);
  }
  FakeServer server;
  server.start();
  server.route("GET", "/u/skins/skin.png", FakeResponse::code(500));
  std::string cached_url = server.url("/u/skins/skin.png");
  DownloadsDeps deps;
  deps.local_image = [&](const std::string& url) -> std::optional<std::filesystem::path> {
    if (url == cached_url) return dir / "skin.png";
    return std::nullopt;
  };
  build(deps);
  auto r = call("fetch_image", {{"url", cached_url}});
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(b64decode(r.value.get<std::string>().substr(22)), kPng);
  EXPECT_EQ(server.requests().size(), 0u);
  // Another address goes to the network.
  server.route("GET", "/other.png", FakeResponse::ok(kPng));
  EXPECT_TRUE(call("fetch_image", {{"url", server.url("/other.png")}}).ok);
  EXPECT_EQ(server.requests().size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarvo
