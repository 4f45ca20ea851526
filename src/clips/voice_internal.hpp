#pragma once
// The voice service's inner records, shared by its sources.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clips/voice.hpp"
#include "process/process.hpp"

namespace zarvo::clips {

struct VoiceService::Capture {
  std::string label;
  std::shared_ptr<std::atomic<bool>> stop;
  BlockChannel blocks;
  proc::Process process;
  std::unique_ptr<proc::Pipe> out;  // handed to the reader
  std::mutex mutex;
  std::condition_variable cv;
  bool exited = false;   // the child was reaped
  bool reading = false;  // the reader still runs
};

struct VoiceService::Listener {
  std::string key;  // "<lang>|<mic>"
  std::string lang, mic;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  std::thread thread;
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
