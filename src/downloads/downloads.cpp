#include "downloads/downloads.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace zarvo {

namespace {

struct Entry {
  uint64_t id = 0;
  std::string name;
  std::string kind = "modpack";
  std::string status = "running";
  std::optional<std::string> error;
  std::chrono::steady_clock::time_point last_tick;
  net::DoneCounter done;
  std::shared_ptr<std::atomic<uint64_t>> total;
  net::Control control;
  uint64_t last_done = 0;
  uint64_t speed = 0;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<uint64_t> g_next_id{1};
std::once_flag g_ticker_once;
std::atomic<bool> g_ticker_allowed{true};

bool active(const std::string& status) { return status == "running" || status == "paused"; }

// ---- The coalesced "downloads" event ----

constexpr auto kEventInterval = std::chrono::milliseconds(100);

struct Emitter {
  std::mutex mutex;  // also serialises the emits, so an older list never arrives last
  std::chrono::steady_clock::time_point last{};
  bool ever = false;
  bool scheduled = false;
};

Emitter& emitter() {
  static Emitter e;
  return e;
}

void emit_now_locked() { emit_event_raw("downloads", download_snapshot_json()); }

void flush_downloads() {
  Emitter& em = emitter();
  std::lock_guard lock(em.mutex);
  em.scheduled = false;
  em.last = clock().now();
  em.ever = true;
  emit_now_locked();
}

}  // namespace

void emit_downloads() {
  if (!app_handle()) return;
  Emitter& em = emitter();
  std::lock_guard lock(em.mutex);
  auto now = clock().now();
  if (em.scheduled) return;  // the pending flush takes a fresh snapshot
  if (!em.ever || now - em.last >= kEventInterval || now < em.last) {
    em.last = now;
    em.ever = true;
    emit_now_locked();
    return;
  }
  em.scheduled = true;
  auto timer = std::make_shared<rt::asio::steady_timer>(rt::workers());
  timer->expires_after(kEventInterval - (now - em.last));
  timer->async_wait([timer](const boost::system::error_code&) { flush_downloads(); });
}

DownloadHandle register_download(std::string name) {
  DownloadHandle h;
  h.id = g_next_id.fetch_add(1);
  h.done = std::make_shared<std::atomic<uint64_t>>(0);
  h.total = std::make_shared<std::atomic<uint64_t>>(0);
  h.control = net::make_control();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Entry e;
    e.id = h.id;
    e.name = std::move(name);
    e.last_tick = clock().now();
    e.done = h.done;
    e.total = h.total;
    e.control = h.control;
    r.entries.push_back(std::move(e));
  }
  start_download_ticker();
  emit_downloads();
  return h;
}

void set_download_state(uint64_t id, DownloadAction action) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Entry& e : r.entries) {
      if (e.id != id) continue;
      if (active(e.status)) {
        switch (action) {
          case DownloadAction::resume:
            e.control->resume();
            e.status = "running";
            break;
          case DownloadAction::pause:
            e.control->pause();
            e.status = "paused";
            break;
          case DownloadAction::cancel:
            e.control->cancel();
            e.status = "canceled";
            break;
        }
      }
      break;
    }
  }
  emit_downloads();
}

void finish_download(uint64_t id, std::optional<std::string> error) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Entry& e : r.entries) {
      if (e.id != id) continue;
      if (e.control->canceled()) {
        e.status = "canceled";
      } else if (error) {
        e.status = "error";
        e.error = std::move(error);
      } else {
        e.status = "done";
        uint64_t total = e.total->load();
        if (total > e.done->load()) e.done->store(total);
      }
      e.speed = 0;
      break;
    }
  }
  emit_downloads();
}

void clear_downloads() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [](const Entry& e) { return !active(e.status); });
  }
  emit_downloads();
}

std::string download_snapshot_json() {
  std::string out = "[";
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  bool first = true;
  for (const Entry& e : r.entries) {
    const uint64_t done = e.done->load();
    const uint64_t total = e.total->load();
    const bool running = e.status == "running";
    const uint64_t speed = running ? e.speed : 0;
    const uint64_t eta = running && speed > 0 && total > done ? (total - done) / speed : 0;
    if (!first) out += ",";
    first = false;
    out += "{\"id\":" + std::to_string(e.id) + ",\"name\":" + dump_json(Json(e.name)) +
           ",\"kind\":" + dump_json(Json(e.kind)) + ",\"done\":" + std::to_string(done) +
           ",\"total\":" + std::to_string(total) + ",\"speed\":" + std::to_string(speed) +
           ",\"etaSecs\":" + std::to_string(eta) + ",\"status\":" + dump_json(Json(e.status)) +
           ",\"error\":" + (e.error ? dump_json(Json(*e.error)) : std::string("null")) + "}";
  }
  out += "]";
  return out;
}

Json download_snapshot() { return Json::parse(download_snapshot_json()); }

void download_speed_tick() {
  bool any_running = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto now = clock().now();
    for (Entry& e : r.entries) {
      if (e.status != "running") continue;
      any_running = true;
      double elapsed = 0.001;
      if (now >= e.last_tick)
        elapsed = std::max(0.001, std::chrono::duration<double>(now - e.last_tick).count());
      uint64_t done = e.done->load();
      uint64_t d = done > e.last_done ? done - e.last_done : 0;
      double rate = static_cast<double>(d) / elapsed;
      uint64_t sample = 0;
      if (rate >= 18446744073709551616.0)
        sample = std::numeric_limits<uint64_t>::max();
      else if (rate > 0)
        sample = static_cast<uint64_t>(rate);
      // Wider arithmetic so that a huge sample cannot wrap the average around.
      unsigned __int128 avg = (static_cast<unsigned __int128>(sample) + 2 * static_cast<unsigned __int128>(e.speed)) / 3;
      e.speed = static_cast<uint64_t>(avg);
      e.last_done = done;
      e.last_tick = now;
    }
  }
  if (any_running) emit_downloads();
}

void start_download_ticker() {
  if (!g_ticker_allowed.load()) return;
  std::call_once(g_ticker_once, [] {
    rt::spawn([]() -> rt::Task<void> {
      // The sampler's period is a display refresh, measured on the injectable
      // clock; the wait itself is a real timer so that a fake clock in tests
      // never turns it into a busy loop.
      rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
      for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(rt::asio::use_awaitable);
        if (g_ticker_allowed.load()) download_speed_tick();
      }
    }());
  });
}

void reset_downloads_for_tests() {
  g_ticker_allowed = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries.clear();
  }
  g_next_id = 1;
  Emitter& em = emitter();
  std::lock_guard lock(em.mutex);
  em.ever = false;
}

bool downloads_event_pending() {
  Emitter& em = emitter();
  std::lock_guard lock(em.mutex);
  return em.scheduled;
}

// ---- Commands ----

namespace {

void cmd_download_list(Invocation& inv) { inv.responder.resolve_raw(download_snapshot_json()); }

template <DownloadAction Action>
void cmd_set_state(Invocation& inv) {
  Args a(inv);
  auto id = a.req<uint64_t>("id");
  if (a.reject_if_failed(inv)) return;
  set_download_state(id, Action);
  inv.responder.resolve(nullptr);
}

void cmd_download_clear(Invocation& inv) {
  clear_downloads();
  inv.responder.resolve(nullptr);
}

rt::Task<void> cmd_fetch_image(Invocation& inv, Job&) {
  Args a(inv);
  auto url = a.req<std::string>("url");
  if (a.reject_if_failed(inv)) co_return;
  auto r = co_await fetch_image_data_url(url);
  respond(inv, command_result_string(std::move(r)));
}

}  // namespace

void register_downloads_commands(Dispatcher& d) {
  d.add("download_list", sync(cmd_download_list));
  d.add("download_pause", sync(cmd_set_state<DownloadAction::pause>));
  d.add("download_resume", sync(cmd_set_state<DownloadAction::resume>));
  d.add("download_cancel", sync(cmd_set_state<DownloadAction::cancel>));
  d.add("download_clear", sync(cmd_download_clear));
  d.add("fetch_image", task(cmd_fetch_image));
}

}  // namespace zarvo
