/*
 * Keeps a list of background downloads, reports it as JSON through "downloads" events, and answers
 * the page's commands on it. Workers write their progress into atomics shared with the list's
 * entries, and a periodic task turns the byte counts into speeds. Changes to the list are made
 * under its mutex, which is released before the event goes out, because emitting takes the emit
 * lock first and then the list's for a fresh snapshot. Stopping sets the flags that silence
 * sampling and events, then ends the task's scope; the list itself can still be read and changed.
 */
#include "downloads/downloads.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include <chrono>
#include <condition_variable>
#include <limits>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/downloads.hpp"
#include "contract/event_names.hpp"
#include "core/clock.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"

namespace zarvo {

// One row of the list, guarded by mutex_. The two counters and the control are shared with the
// worker's handle, so they outlive the row when it is cleared early. last_done and last_tick are
// the starting point of the next speed sample.
struct DownloadsModule::Entry {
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

// The sampler task's strand, where the scope's cancellation reaches it.
struct DownloadsModule::Sampler {
  using Strand = rt::asio::strand<rt::asio::thread_pool::executor_type>;
  Sampler() : strand(rt::asio::make_strand(rt::workers().get_executor())) {}
  Strand strand;
};

namespace {

// The two states that still accept actions and that clear() keeps; the others are final for the
// user.
bool active(const std::string& status) { return status == "running" || status == "paused"; }

constexpr auto kEventInterval = std::chrono::milliseconds(100);

}  // namespace

std::shared_ptr<DownloadsModule> DownloadsModule::create(DownloadsDeps deps) {
  return std::shared_ptr<DownloadsModule>(new DownloadsModule(std::move(deps)));
}

DownloadsModule::DownloadsModule(DownloadsDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &real_clock()) {
  // The default deps carry no client, so a missing one fails here, at construction, and not at the
  // first picture fetch.
  if (!deps_.http) throw std::invalid_argument("the download list needs an HTTP client");
}

DownloadsModule::~DownloadsModule() { stop(); }

// ---- The coalesced "downloads" event ----

void DownloadsModule::emit_now_locked() {
  if (deps_.events) deps_.events->emit(event::kDownloads, snapshot_json());
}

void DownloadsModule::flush_event() {
  std::lock_guard lock(emit_mutex_);
  // Reset even when events have stopped, so event_pending() does not go on reporting an event that
  // will never be sent.
  flush_scheduled_ = false;
  if (events_stopped_) return;
  last_emit_ = clock_->now();
  ever_emitted_ = true;
  emit_now_locked();
}

// Sends at once when the last event is at least 100 ms old, and otherwise leaves it to one delayed
// flush. With an event sent at 0 ms, a call at 30 ms sets a 70 ms timer, a call at 50 ms adds
// nothing, and the flush at about 100 ms carries both changes. Must not be called with mutex_
// held, since the snapshot locks it.
void DownloadsModule::emit() {
  if (!deps_.events) return;
  std::lock_guard lock(emit_mutex_);
  if (events_stopped_ || flush_scheduled_) return;  // a pending flush takes a fresh snapshot
  auto now = clock_->now();
  // A clock that went backwards also sends at once; the remaining wait computed below would
  // otherwise exceed the interval.
  if (!ever_emitted_ || now - last_emit_ >= kEventInterval || now < last_emit_) {
    last_emit_ = now;
    ever_emitted_ = true;
    emit_now_locked();
    return;
  }
  flush_scheduled_ = true;
  // The timer holds the module only weakly: a module gone meanwhile has
  // nobody left to tell.
  auto timer = std::make_shared<rt::asio::steady_timer>(rt::workers());
  timer->expires_after(kEventInterval - (now - last_emit_));
  std::weak_ptr<DownloadsModule> weak = weak_from_this();
  // The handler holds the timer too, because destroying it would cancel the wait.
  timer->async_wait([timer, weak](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->flush_event();
  });
}

bool DownloadsModule::event_pending() const {
  std::lock_guard lock(emit_mutex_);
  return flush_scheduled_;
}

// ---- The list ----

DownloadHandle DownloadsModule::register_download(std::string name) {
  DownloadHandle h;
  h.done = std::make_shared<std::atomic<uint64_t>>(0);
  h.total = std::make_shared<std::atomic<uint64_t>>(0);
  h.control = net::make_control();
  {
    std::lock_guard lock(mutex_);
    h.id = next_id_++;
    Entry e;
    e.id = h.id;
    e.name = std::move(name);
    // The first speed sample measures from registration.
    e.last_tick = clock_->now();
    e.done = h.done;
    e.total = h.total;
    e.control = h.control;
    entries_.push_back(std::move(e));
  }
  start_sampler();
  emit();
  return h;
}

// An unknown id or a finished entry changes nothing but still emits. A cancel shows as "canceled"
// right away, before the worker has noticed it and called finish().
void DownloadsModule::set_state(uint64_t id, DownloadAction action) {
  {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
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
  emit();
}

void DownloadsModule::finish(uint64_t id, std::optional<std::string> error, bool completed) {
  {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      if (e.id != id) continue;
      // A cancel outranks an error, since an aborted transfer usually ends in one. It gives way
      // only to work that completed without an error, which turns an entry already shown as
      // "canceled" into "done". If the entry was cleared meanwhile, the loop finds nothing.
      if (e.control->canceled() && !(completed && !error)) {
        e.status = "canceled";
      } else if (error) {
        e.status = "error";
        e.error = std::move(error);
      } else {
        e.status = "done";
        uint64_t total = e.total->load();
        // Raised, never lowered: 990 of 1000 becomes 1000, while an unknown total of 0 leaves the
        // count alone.
        if (total > e.done->load()) e.done->store(total);
      }
      e.speed = 0;
      break;
    }
  }
  emit();
}

void DownloadsModule::clear() {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const Entry& e) { return !active(e.status); });
  }
  emit();
}

std::string DownloadsModule::snapshot_json() const {
  std::string out = "[";
  std::lock_guard lock(mutex_);
  bool first = true;
  for (const Entry& e : entries_) {
    // Each counter is read once, as the worker may be writing it: a second read could pass total
    // after the check and wrap the subtraction below.
    const uint64_t done = e.done->load();
    const uint64_t total = e.total->load();
    const bool running = e.status == "running";
    const uint64_t speed = running ? e.speed : 0;
    // Whole seconds, rounded down: 600 bytes left at 250 a second gives 2. Zero also stands for
    // not known, as when paused, without a speed or without a total.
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

Json DownloadsModule::snapshot() const { return Json::parse(snapshot_json()); }

// ---- The speed sampler ----

void DownloadsModule::sample_speeds() {
  bool any_running = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto now = clock_->now();
    for (Entry& e : entries_) {
      if (e.status != "running") continue;
      any_running = true;
      // The floor of one millisecond keeps the division below from dividing by zero when two
      // passes share a clock reading or the clock went back.
      double elapsed = 0.001;
      if (now >= e.last_tick)
        elapsed = std::max(0.001, std::chrono::duration<double>(now - e.last_tick).count());
      uint64_t done = e.done->load();
      // A counter that dropped counts as no progress instead of wrapping to a huge difference.
      uint64_t d = done > e.last_done ? done - e.last_done : 0;
      double rate = static_cast<double>(d) / elapsed;
      uint64_t sample = 0;
      // The bound is 2^64; converting a double that large to uint64_t is undefined, so it is
      // capped first.
      if (rate >= 18446744073709551616.0)
        sample = std::numeric_limits<uint64_t>::max();
      else if (rate > 0)
        sample = static_cast<uint64_t>(rate);
      // Wider arithmetic so that a huge sample cannot wrap the average around.
      unsigned __int128 avg = (static_cast<unsigned __int128>(sample) + 2 * static_cast<unsigned __int128>(e.speed)) / 3;
      // The new sample weighs one third, the old speed two thirds. A steady 3000 bytes a second
      // shows as 1000, then 1666, then 2111, closing in on the true rate.
      e.speed = static_cast<uint64_t>(avg);
      e.last_done = done;
      e.last_tick = now;
    }
  }
  // Sent after the list's lock is released, and not at all when nothing is running, so an idle
  // list causes no events.
  if (any_running) emit();
}

void DownloadsModule::start_sampler() {
  std::shared_ptr<Sampler> sampler;
  {
    std::lock_guard lock(sampler_mutex_);
    if (sampler_ || scope_.stopping()) return;
    sampler = std::make_shared<Sampler>();
    sampler_ = sampler;
  }
  // The task holds the module only weakly; each pass takes it for its
  // length. It lives in the module's scope: stop() cancels its timer and
  // waits for it.
  std::weak_ptr<DownloadsModule> weak = weak_from_this();
  const auto period = deps_.sample_period;
  // The module and period are parameters, not captures: the coroutine keeps its parameters in its
  // own frame, while captures would die with the lambda when this function returns.
  auto loop = [](std::weak_ptr<DownloadsModule> module, std::chrono::milliseconds every) -> rt::Task<void> {
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(every);
      co_await timer.async_wait(rt::asio::use_awaitable);
      // Held for this pass and dropped before the next wait, so a sleeping sampler never keeps the
      // module alive.
      auto self = module.lock();
      if (!self) co_return;
      self->sample_speeds();
    }
  };
  // When the scope takes no more tasks, the marker set above is withdrawn, as no sampler runs
  // behind it.
  if (!scope_.spawn_on(sampler->strand, loop(weak, period))) {
    std::lock_guard lock(sampler_mutex_);
    sampler_.reset();
  }
}

bool DownloadsModule::sampling() const {
  {
    std::lock_guard lock(sampler_mutex_);
    if (!sampler_) return false;
  }
  return scope_.running() > 0;
}

bool DownloadsModule::stop(std::chrono::milliseconds limit) {
  {
    // In the emits' order: the emit lock first, then the list's.
    std::lock_guard emitting(emit_mutex_);
    std::lock_guard listing(mutex_);
    // Set under both locks, so a pass or an emit under way finishes first and later ones see the
    // flags. The locks are released before the wait below, because a running pass needs them to
    // end.
    stopped_ = true;
    events_stopped_ = true;
  }
  // The task's last pass may be what let go of this module: it cannot wait
  // for itself.
  std::shared_ptr<Sampler> s;
  {
    std::lock_guard lock(sampler_mutex_);
    s = sampler_;
  }
  // Running on the strand means the caller is the sampler itself, so the limit is zero; any other
  // thread waits up to the given limit.
  if (s && s->strand.running_in_this_thread()) return scope_.stop(std::chrono::milliseconds(0));
  return scope_.stop(limit);
}

// ---- Commands ----

void DownloadsModule::register_commands(Dispatcher& d) {
  // The handlers own the module through this pointer, so it lives at least as long as they are
  // registered.
  auto self = shared_from_this();
  d.add("download_list", sync([self](Invocation& inv) { inv.responder.resolve_raw(self->snapshot_json()); }));
  // Each command decodes its own arguments, so an error names the command called.
  auto set_state = [self]<class A>(A, DownloadAction action) {
    return sync([self, action](Invocation& inv) {
      auto a = decode_args<A>(inv);
      if (!a) return;
      auto id = a->id;
      self->set_state(id, action);
      inv.responder.resolve(nullptr);
    });
  };
  d.add("download_pause", set_state(args::DownloadPause{}, DownloadAction::pause));
  d.add("download_resume", set_state(args::DownloadResume{}, DownloadAction::resume));
  d.add("download_cancel", set_state(args::DownloadCancel{}, DownloadAction::cancel));
  d.add("download_clear", sync([self](Invocation& inv) {
          self->clear();
          inv.responder.resolve(nullptr);
        }));
  d.add("fetch_image", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::FetchImage>(inv);
          if (!a) co_return;
          auto url = std::move(a->url);
          auto r = co_await self->fetch_image_data_url(url);
          respond(inv, command_result_string(std::move(r)));
        }));
}

}  // namespace zarvo
