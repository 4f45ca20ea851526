// The listener: when it runs, its job, the speech library and the actions
// of what it hears.
#include <dlfcn.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clips/voice.hpp"
#include "clips/voice_internal.hpp"
#include "contract/event_names.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"

namespace zarvo::clips {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A symlink to a regular file counts, since stat follows links. A missing path, a directory or a
// failed stat gives false.
bool regular_file(const fs::path& p) {
  struct ::stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// dlerror hands over the latest loader message and clears it, so this has to run before another dl
// call. The given text stands in when no message is pending.
std::string loader_error(std::string_view what) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(what);
}

}  // namespace

// The focus timer runs as a coroutine of the scope for the life of the service. If it can't be
// started, a lost focus is recorded but nothing here acts on it.
VoiceService::VoiceService(VoiceDeps deps) : deps_(std::move(deps)) {
  if (!scope_.spawn(focus_timer())) log_warn(kVoiceTarget, "voice clips: focus timer not started");
}

VoiceService::~VoiceService() { stop(std::chrono::milliseconds(3000)); }

fs::path VoiceService::voice_dir() const { return (deps_.data_dir ? deps_.data_dir() : fs::path()) / "voice"; }

fs::path VoiceService::model_dir(std::string_view lang) const {
  return voice_dir() / (lang == "cs" ? "model-cs" : "model-en");
}

bool VoiceService::installed(std::string_view lang) const {
  // decide() asks this anew each time, so a library or model put in place later counts from the
  // next update().
  return regular_file(voice_dir() / "libvosk.so") && regular_file(model_dir(lang) / "am" / "final.mdl");
}

std::optional<std::string> VoiceService::error_text() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void VoiceService::set_error(std::optional<std::string> text) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(text);
}

void VoiceService::emit_status() { deps_.events.emit_raw(event::kClipsStatus, "{}"); }

bool VoiceService::listening() const {
  std::lock_guard lock(slot_mutex_);
  // A listener that ended by itself stays in the slot until decide() or stop() takes it out, so a
  // filled slot alone doesn't mean that sound is being heard.
  return listener_ && !listener_->ended.load();
}

// --- The decision.

void VoiceService::update() {
  if (stopping_.load()) return;
  // Deciding can wait for an old listener to end, so it runs as a blocking job and the caller
  // returns at once.
  scope_.post_blocking([this](std::stop_token) { decide(); });
}

void VoiceService::decide() {
  const VoiceWanted w = deps_.wanted ? deps_.wanted() : VoiceWanted{};
  // Either a running game or the focused main window is enough. With no game and the window
  // focused the listener runs, but act() then ignores the clip and screenshot phrases.
  const bool run = w.enabled && w.voice && (w.game_running || focused_.load()) && installed(w.lang);
  const std::string key = w.lang + "|" + w.mic;
  std::lock_guard lock(slot_mutex_);
  // Checked again under slot_mutex_: stop() raises the flag before it takes the mutex, so a
  // decision that gets the mutex after stop() starts nothing, and one that got it earlier leaves
  // its listener in the slot for stop() to find.
  if (stopping_.load()) return;
  if (listener_) {
    if (run && listener_->key == key) return;
    listener_->stop->store(true);
    // The old capture closes before a new one opens, so a device that takes
    // one user at a time is free again. The listener sees its flag within
    // one wait step.
    listener_->wait_end();
    listener_.reset();
    log_info(kVoiceTarget, "voice clips: stopped");
  }
  if (!run) return;
  auto l = std::make_shared<Listener>();
  l->key = key;
  l->lang = w.lang;
  l->mic = w.mic;
  // A job of the scope, so stopping the scope reaches it as its flag.
  const bool started = scope_.post_blocking([this, l](std::stop_token stop) {
    // If the scope was already asked to stop, the callback runs right here, so the listener starts
    // with its flag raised.
    std::stop_callback on_stop(stop, [l] { l->stop->store(true); });
    run_listener(l);
  });
  // A refused job never reaches finish(), and the unlimited wait_end() above would then hang on
  // it, so the slot is filled only when the job was accepted.
  if (started) listener_ = std::move(l);
}

void VoiceService::on_main_window_focus(bool focused) {
  // Each focus change takes a new number, which lets the timer tell a deadline that still holds
  // from one overtaken by a later change.
  const uint64_t g = focus_generation_.fetch_add(1) + 1;
  if (focused) {
    {
      std::lock_guard lock(focus_mutex_);
      focus_due_.reset();
    }
    // Regaining focus within the linger finds focused_ still true, so the listener keeps running
    // and no decision is made.
    if (!focused_.exchange(true)) update();
    return;
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(focus_mutex_);
    focus_due_ = {g, std::chrono::steady_clock::now() + deps_.timings.focus_linger};
    // The hook is copied so that it runs without focus_mutex_ held. It is empty when the timer
    // isn't running; a deadline stored before the timer starts is still read on its first pass.
    wake = wake_focus_timer_;
  }
  if (wake) wake();
}

rt::Task<void> VoiceService::focus_timer() {
  namespace asio = rt::asio;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lock(focus_mutex_);
    // Re-arming is handed to the timer's own executor: the timer is never
    // touched from two threads.
    wake_focus_timer_ = [ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      // The weak pointer makes a cancel that arrives after the coroutine has ended do nothing.
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
  struct Unhook {
    VoiceService* self;
    // Runs on every way out of the coroutine, including its frame being destroyed, so no later
    // focus change calls a hook whose timer is gone.
    ~Unhook() {
      std::lock_guard lock(self->focus_mutex_);
      self->wake_focus_timer_ = nullptr;
    }
  } unhook{this};
  for (;;) {
    std::optional<std::pair<uint64_t, std::chrono::steady_clock::time_point>> due;
    {
      std::lock_guard lock(focus_mutex_);
      due = focus_due_;
    }
    // With no deadline the timer waits practically for ever, until the hook cancels it or the
    // scope stops.
    timer->expires_at(due ? due->second : std::chrono::steady_clock::time_point::max());
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopping_.load()) co_return;
    if (ec) continue;  // re-armed
    bool fire = false;
    {
      std::lock_guard lock(focus_mutex_);
      // The deadline may have been cleared or replaced during the wait. Say focus is lost as
      // change 5 and regained as 6: either the deadline is already gone, or it still reads 5 while
      // the generation is 6, and in both cases nothing fires.
      if (focus_due_ && due && focus_due_->first == due->first) {
        focus_due_.reset();
        fire = focus_generation_.load() == due->first;
      }
    }
    if (fire && focused_.exchange(false)) update();
  }
}

// The listener and the scope each get the whole limit, so 3000 ms can become about 6000 ms in all.
// The result is true only if both ended in time, and the scope is stopped even when the listener
// was late.
bool VoiceService::stop(std::chrono::milliseconds limit) {
  stopping_.store(true);
  // The listener first: its capture closes through the scope's readers.
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(slot_mutex_);
    l = std::move(listener_);
  }
  bool ended = true;
  if (l) {
    l->stop->store(true);
    ended = l->wait_end(limit);
    if (!ended) log_warn(kVoiceTarget, "voice clips: the listener did not end within the limit");
  }
  return scope_.stop(limit) && ended;
}

// --- The listener.

void VoiceService::run_listener(std::shared_ptr<Listener> l) {
  Status s = listen(*l);
  // An error that comes after the flag was raised belongs to the shutdown and isn't shown to the
  // user.
  if (!s && !l->stop->load()) {
    log_warn(kVoiceTarget, "voice clips: {}", s.error().render());
    set_error(s.error().render());
    emit_status();
  }
  // Comes last, because whoever waits in wait_end() may open a new capture as soon as it returns.
  l->finish();
}

Status VoiceService::listen(Listener& l) {
  // The microphone is opened first, so a failure here has nothing to undo. From here on, each way
  // out closes the capture.
  auto opened = open_capture(l.lang, l.mic, l.stop);
  if (!opened) return std::move(opened).error();
  std::shared_ptr<Capture> capture = std::move(*opened);
  Recognizer rec;
  {
    const fs::path lib = voice_dir() / "libvosk.so";
    // The Error argument is built before the body runs, so the loader's message is read before
    // dlclose can replace it.
    auto fail = [&](Error e) -> Status {
      if (rec.library) ::dlclose(rec.library);
      close_capture(*capture);
      return e;
    };
    ::dlerror();
    // By absolute path and kept to itself: nothing of it joins the program's
    // own symbols.
    rec.library = ::dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!rec.library) return fail(Error(loader_error("cannot load libvosk.so")));
    auto sym = [&](const char* name) -> void* {
      ::dlerror();
      void* p = ::dlsym(rec.library, name);
      return p;
    };
    auto set_log_level = reinterpret_cast<void (*)(int)>(sym("vosk_set_log_level"));
    if (!set_log_level) return fail(Error(loader_error("vosk_set_log_level")));
    // A negative level quiets Vosk's informational output, and it is set before the model loads
    // because loading logs too.
    set_log_level(-1);
    auto model_new = reinterpret_cast<void* (*)(const char*)>(sym("vosk_model_new"));
    if (!model_new) return fail(Error(loader_error("vosk_model_new")));
    auto new_grm = reinterpret_cast<void* (*)(void*, float, const char*)>(sym("vosk_recognizer_new_grm"));
    if (!new_grm) return fail(Error(loader_error("vosk_recognizer_new_grm")));
    const std::string model_path = model_dir(l.lang).native();
    const std::string grammar = voice_grammar(l.lang);
    // Both go to C functions that would silently cut the text at the first NUL.
    if (model_path.find('\0') != std::string::npos || grammar.find('\0') != std::string::npos)
      return fail(Error("voice model path or grammar holds a NUL character"));
    rec.model = model_new(model_path.c_str());
    if (!rec.model) return fail(Error("voice model failed to load"));
    rec.model_free = reinterpret_cast<void (*)(void*)>(sym("vosk_model_free"));
    if (!rec.model_free) return fail(Error(loader_error("vosk_model_free")));
    // The second argument is the sample rate in hertz, so the blocks have to hold 16 kHz samples.
    rec.recognizer = new_grm(rec.model, 16000.0f, grammar.c_str());
    if (!rec.recognizer) {
      rec.model_free(rec.model);
      return fail(Error("voice recognizer failed to start"));
    }
    auto set_words = reinterpret_cast<void (*)(void*, int)>(sym("vosk_recognizer_set_words"));
    rec.recognizer_free = reinterpret_cast<void (*)(void*)>(sym("vosk_recognizer_free"));
    rec.accept_waveform_s = reinterpret_cast<int (*)(void*, const short*, int)>(sym("vosk_recognizer_accept_waveform_s"));
    rec.result = reinterpret_cast<const char* (*)(void*)>(sym("vosk_recognizer_result"));
    rec.reset = reinterpret_cast<void (*)(void*)>(sym("vosk_recognizer_reset"));
    if (!set_words || !rec.recognizer_free || !rec.accept_waveform_s || !rec.result || !rec.reset) {
      // Each lookup clears the previous loader message, so the loader's own text appears here only
      // if the last lookup failed; otherwise the general text is used.
      Error e(loader_error("a vosk entry point is missing"));
      if (rec.recognizer_free) rec.recognizer_free(rec.recognizer);
      rec.model_free(rec.model);
      return fail(std::move(e));
    }
    // Without word details the result carries no "result" array, and parse_vosk_words() would find
    // nothing to match.
    set_words(rec.recognizer, 1);
  }
  Status result;
  for (;;) {
    if (l.stop->load()) break;
    // The wait is cut into steps so that a raised stop flag is seen within about one wait_step
    // even when no sound arrives; a timeout just goes round again.
    auto got = capture->blocks.receive_until(std::chrono::steady_clock::now() + deps_.timings.wait_step);
    if (auto* block = std::get_if<std::vector<int16_t>>(&got)) {
      recognize(rec, l.lang, *block);
    } else if (std::holds_alternative<BlockChannel::Closed>(got)) {
      result = Error("the microphone stopped sending sound");
      break;
    }
  }
  // The recognizer goes before the model it was built on, and both before dlclose, since these
  // function pointers lead into the library.
  rec.recognizer_free(rec.recognizer);
  rec.model_free(rec.model);
  ::dlclose(rec.library);
  close_capture(*capture);
  return result;
}

void VoiceService::recognize(Recognizer& rec, const std::string& lang, const std::vector<int16_t>& block) {
  const int done = rec.accept_waveform_s(rec.recognizer, block.data(), static_cast<int>(block.size()));
  // Zero means the utterance is still going on; its words are read once the recogniser reports the
  // end.
  if (done == 0) return;
  const char* text = rec.result(rec.recognizer);
  const auto words = parse_vosk_words(text ? std::string_view(text) : std::string_view());
  const std::string heard = heard_text(words);
  if (!heard.empty()) {
    log_debug(kVoiceTarget, "voice clips: recognised \"{}\"", heard);
    deps_.events.emit(event::kVoiceHeard, Json(heard));
  }
  if (auto action = match_voice_phrase(lang, words)) {
    // Clears the recogniser's state so that the next utterance starts fresh. The words were copied
    // out of its result before this.
    rec.reset(rec.recognizer);
    act(*action);
  }
}

void VoiceService::act(VoiceAction action) {
  log_info(kVoiceTarget, "voice clips: heard {}", voice_action_name(action));
  // Handled ahead of the game check, so this one works with no game running.
  if (action == VoiceAction::vuzoza) {
    deps_.events.emit(event::kSecretFound, Json("vuzoza"));
    return;
  }
  // Read again at the moment of the phrase, because the game may have started or ended since the
  // listener was started.
  const VoiceWanted w = deps_.wanted ? deps_.wanted() : VoiceWanted{};
  if (!w.game_running) return;
  switch (action) {
    case VoiceAction::secret:
      deps_.events.emit(event::kSecretFound, Json("clipwall"));
      [[fallthrough]];
    case VoiceAction::clip:
      if (deps_.save_clip) deps_.save_clip();
      break;
    case VoiceAction::screenshot: {
      std::string payload = R"({"type":"voice","action":"screenshot"})";
      if (deps_.push_social_event)
        deps_.push_social_event(std::move(payload));
      else
        deps_.events.emit_raw(event::kSocialEvent, std::move(payload));
      break;
    }
    case VoiceAction::vuzoza:
      break;
  }
}

}  // namespace zarvo::clips
