// The microphone side: the capture programs, their reader, the level events
// and the silence warning; the ALSA path is in voice_alsa.cpp.
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "clips/voice.hpp"
#include "clips/voice_internal.hpp"
#include "contract/event_names.hpp"
#include "logger/log.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips {

using namespace std::chrono_literals;

// The order is the order of trying. Both programs are asked for the same samples, 16-bit mono at
// 16000 Hz, because read_capture decodes them in one way. An empty name leaves the choice of
// microphone to the program.
std::vector<CaptureProgram> capture_programs(const std::string& mic) {
  CaptureProgram parec{"parec", {"--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=100"}};
  if (!mic.empty()) parec.args.push_back("--device=" + mic);
  CaptureProgram pw{"pw-record", {"--rate", "16000", "--channels", "1", "--format", "s16"}};
  // One argument, so a device name starting with "-" is never read as an option.
  if (!mic.empty()) pw.args.push_back("--target=" + mic);
  // The file operand, meaning standard output; it follows the options.
  pw.args.push_back("-");
  return {std::move(parec), std::move(pw)};
}

// Root mean square on a scale where 32768 is 1: a block of samples all at 16384 or -16384 gives
// 0.5. An empty block gives 0 instead of dividing by zero.
float block_rms(const int16_t* samples, size_t n) {
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = samples[i] / 32768.0;
    sum += x * x;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

// Speech is quiet on the RMS scale, so it is stretched fourfold: 0.05 shows as 0.2, and everything
// from 0.25 up shows as 1.
float shown_level(float rms) { return std::min(4.0f * rms, 1.0f); }

// Linear interpolation between previous_ at position 0 and the new sample at position 1. position_
// is where the next output falls, ratio_ the distance between outputs. With ratio_ 3, position_
// 0.5, previous_ 0 and x 0.2 it emits 0.1 as 3276; position_ becomes 3.5, then 2.5, and the next
// two inputs emit nothing. The state stays between calls, so deliveries join without a seam.
std::vector<int16_t> VoiceResampler::push(const float* mono, size_t n) {
  std::vector<int16_t> out;
  // Only a first guess at the size; the vector grows when ratio_ is below 2.
  out.reserve(n / 2 + 8);
  for (size_t i = 0; i < n; ++i) {
    // A float device may deliver NaN or infinities: as samples they are
    // silence, and they never reach the carried previous sample.
    const float x = std::isfinite(mono[i]) ? mono[i] : 0.0f;
    // A loop, not a test: with ratio_ below 1 one input sample yields several outputs.
    while (position_ <= 1.0) {
      float v = previous_ + static_cast<float>(position_) * (x - previous_);
      v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
      v = std::clamp(v, -32768.0f, 32767.0f);
      out.push_back(static_cast<int16_t>(v));  // truncates toward zero
      position_ += ratio_;
    }
    // The new sample becomes the start of the next interval, so the position is counted from it.
    position_ -= 1.0;
    previous_ = x;
  }
  return out;
}

void BlockChannel::send(std::vector<int16_t> block) {
  {
    std::lock_guard lock(mutex_);
    // A block sent after close is dropped, since the receiver may already have been told of the
    // end.
    if (closed_) return;
    blocks_.push_back(std::move(block));
  }
  cv_.notify_one();
}

void BlockChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Queued blocks come first, even after close or past the deadline, so nothing sent before the end
// is lost. Closed is reported only once the queue is empty, and Timeout only while the channel is
// still open.
std::variant<std::vector<int16_t>, BlockChannel::Timeout, BlockChannel::Closed> BlockChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return !blocks_.empty() || closed_; });
  if (!blocks_.empty()) {
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
  }
  if (closed_) return Closed{};
  return Timeout{};
}

namespace {

// Reads and discards until the end of the stream. A child whose error output nobody reads would
// block as soon as the pipe is full.
rt::Task<void> drain(proc::Pipe pipe) {
  char buf[4096];
  while (co_await pipe.read_some(std::span<char>(buf, sizeof buf)) != 0) {
  }
}

}  // namespace

Result<std::shared_ptr<VoiceService::Capture>> VoiceService::open_capture(
    const std::string& lang, const std::string& mic, const std::shared_ptr<std::atomic<bool>>& stop) {
  for (CaptureProgram& candidate : capture_programs(mic)) {
    auto child = proc::spawn(proc::Command{candidate.program, candidate.args, {}, {}});
    if (!child) {
      log_debug(kVoiceTarget, "voice clips: {} not available: {}", candidate.program, child.error().root());
      continue;
    }
    auto capture = std::make_shared<Capture>();
    capture->label = candidate.program;
    capture->stop = stop;
    capture->process = std::move(*child);
    proc::Pipe out = capture->process.take_stdout();
    scope_.spawn(drain(capture->process.take_stderr()));
    // The capture is passed as a parameter, not caught by the lambda: the lambda object is gone
    // after this statement, while the coroutine's parameters live in its own frame.
    const bool watching = scope_.spawn([](std::shared_ptr<Capture> c) -> rt::Task<void> {
      // Also when the scope cancels the wait: nobody may wait for it then.
      struct Done {
        Capture& c;
        ~Done() {
          {
            std::lock_guard lock(c.mutex);
            c.exited = true;
          }
          c.cv.notify_all();
        }
      } done{*c};
      auto waiting = c->process.wait();
      co_await std::move(waiting);
    }(capture));
    bool exited_early = false;
    {
      std::unique_lock lock(capture->mutex);
      // A program can start and still fail at once, for example without its sound server, so it
      // has to survive the grace period to be accepted. Without a watcher nobody would set exited,
      // so that counts as a failure too.
      exited_early = !watching || capture->cv.wait_for(lock, deps_.timings.open_grace, [&] { return capture->exited; });
    }
    if (exited_early) {
      log_debug(kVoiceTarget, "voice clips: {} exited right away", candidate.program);
      close_capture(*capture);
      continue;
    }
    if (!out.is_open()) {
      close_capture(*capture);
      return Error(candidate.program + ": no output");
    }
    capture->out = std::make_unique<proc::Pipe>(std::move(out));
    // Set before the reader is spawned, so that close_capture waits for it from the start.
    capture->reading = true;
    if (!scope_.spawn(read_capture(capture))) {
      // No reader runs to clear this, and close_capture would wait for it until its limit.
      capture->reading = false;
      close_capture(*capture);
      return Error::stopped();
    }
    log_info(kVoiceTarget, "voice clips: listening ({}, {}, 16000 Hz)", lang, candidate.program);
    set_error(std::nullopt);
    return capture;
  }
  // Reached when neither program could be started or stayed alive.
  return open_alsa_capture(lang, mic, stop);
}

rt::Task<void> VoiceService::read_capture(std::shared_ptr<Capture> c) {
  const auto& t = deps_.timings;
  const auto start = std::chrono::steady_clock::now();
  auto last_level = start;
  float peak = 0;
  bool fired = false;
  // One block: 1600 samples of 2 bytes, which is 100 ms at 16000 Hz.
  std::vector<char> bytes(3200);
  // The reader takes the pipe over and closes it itself at the end.
  std::unique_ptr<proc::Pipe> pipe = std::move(c->out);
  // However the reader ends (the scope may cancel it), the listener learns.
  struct Done {
    Capture& c;
    ~Done() {
      c.blocks.close();
      {
        std::lock_guard lock(c.mutex);
        c.reading = false;
      }
      c.cv.notify_all();
    }
  } done{*c};
  while (!c->stop->load()) {
    size_t have = 0;
    // A pipe may hand over fewer bytes than asked, even half a sample, so reads are collected
    // until the block is full.
    while (have < bytes.size()) {
      const size_t n = co_await pipe->read_some(std::span<char>(bytes.data() + have, bytes.size() - have));
      if (n == 0) break;
      have += n;
    }
    if (have < bytes.size()) break;  // the end, a partial block dropped
    std::vector<int16_t> block(1600);
    for (size_t i = 0; i < 1600; ++i) {
      const auto lo = static_cast<uint8_t>(bytes[2 * i]);
      const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
      // The low byte comes first: 0x34 and 0x12 make 0x1234, or 4660. The casts to uint8_t keep a
      // byte above 127 from being sign-extended into the high half.
      block[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    const float rms = block_rms(block.data(), block.size());
    const auto now = std::chrono::steady_clock::now();
    if (now - last_level >= t.level_every) {
      last_level = now;
      deps_.events.emit_raw(event::kVoiceLevel, fmt::format("{}", shown_level(rms)));
    }
    peak = std::max(peak, rms);
    // The loudest block since the start decides, so a single one at 0.002 or more, about 66 of
    // 32768, rules the warning out for this capture. It is given at most once, and reading goes on
    // after it.
    if (!fired && now - start > t.silence_after && peak < 0.002f) {
      log_warn(kVoiceTarget, "voice clips: the microphone only sends silence");
      set_error(tr("Mikrofon posílá jen ticho. Vyber v nastavení klipů jiný mikrofon nebo zkontroluj, jestli není ztlumený.",
                   "The microphone only sends silence. Pick another microphone in the Clips settings or check it isn't muted."));
      emit_status();
      fired = true;
    }
    c->blocks.send(std::move(block));
  }
  pipe->close();
}

void VoiceService::close_capture(Capture& c) {
  if (c.alsa) {
    close_alsa_stream(*c.alsa);
    return;
  }
  {
    std::lock_guard lock(c.mutex);
    // Once the child has been waited for, its process number may belong to another, so the kill is
    // left out then.
    if (!c.exited) c.process.kill_group(SIGKILL);
  }
  std::unique_lock lock(c.mutex);
  // The kill ends the child at once and its pipe with it; the limit only
  // guards against a child the system cannot end.
  c.cv.wait_for(lock, 3s, [&] { return c.exited && !c.reading; });
}

}  // namespace zarvo::clips
