#pragma once
// The voice service's inner records, shared by its sources.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clips/voice.hpp"
#include "process/process.hpp"

namespace zarvo::clips {

// An open ALSA stream and its reading job (voice_alsa.cpp).
struct AlsaStream;
// Stops the stream's job and waits for it to close the device.
void close_alsa_stream(AlsaStream& stream);

struct VoiceService::Capture {
  std::string label;
  std::shared_ptr<std::atomic<bool>> stop;
  BlockChannel blocks;
  proc::Process process;
  std::unique_ptr<proc::Pipe> out;  // handed to the reader
  std::shared_ptr<AlsaStream> alsa;  // instead of a process on the ALSA path
  std::mutex mutex;
  std::condition_variable cv;
  bool exited = false;   // the child was reaped
  bool reading = false;  // the reader still runs
};

// A listener runs as a blocking job of the voice scope; whoever swaps or stops
// it raises `stop` and waits for its end.
struct VoiceService::Listener {
  std::string key;  // "<lang>|<mic>"
  std::string lang, mic;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};

  void finish() {
    {
      std::lock_guard lock(end_mutex);
      ended.store(true);
    }
    end_cv.notify_all();
  }
  // Until the job ended, or the limit passed (none: no limit); whether it ended.
  bool wait_end(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock lock(end_mutex);
    if (!limit) {
      end_cv.wait(lock, [this] { return ended.load(); });
      return true;
    }
    return end_cv.wait_for(lock, *limit, [this] { return ended.load(); });
  }

 private:
  std::mutex end_mutex;
  std::condition_variable end_cv;
};

// The speech library as one listener loaded it.
struct VoiceService::Recognizer {
  void* library = nullptr;
  void* model = nullptr;
  void* recognizer = nullptr;
  void (*model_free)(void*) = nullptr;
  void (*recognizer_free)(void*) = nullptr;
  int (*accept_waveform_s)(void*, const short*, int) = nullptr;
  const char* (*result)(void*) = nullptr;
  void (*reset)(void*) = nullptr;
};

}  // namespace zarvo::clips
