// Direct ALSA capture: used when neither sound-server recorder runs. The
// device gives its own format and rate; each delivery becomes mono and is
// resampled to 16 kHz before it joins the same block channel the recorders
// feed.
#include <alsa/asoundlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clips/voice.hpp"
#include "clips/voice_internal.hpp"
#include "contract/event_names.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips {

using namespace std::chrono_literals;

namespace {

// Formats with a name of the capture's own; the rest go by the library's name.
struct NamedAlsaFormat {
  snd_pcm_format_t format;
  const char* name;
};
// ALSA's plain names such as SND_PCM_FORMAT_S16 mean the byte order of this CPU. A format in the
// other byte order therefore misses this table, keeps its library name and fails
// mic_format_supported, which matters because read_sample copies the bytes without swapping them.
constexpr std::array<NamedAlsaFormat, 8> kAlsaNamedFormats{{
    {SND_PCM_FORMAT_S8, "I8"},
    {SND_PCM_FORMAT_U8, "U8"},
    {SND_PCM_FORMAT_S16, "I16"},
    {SND_PCM_FORMAT_U16, "U16"},
    {SND_PCM_FORMAT_S32, "I32"},
    {SND_PCM_FORMAT_U32, "U32"},
    {SND_PCM_FORMAT_FLOAT, "F32"},
    {SND_PCM_FORMAT_FLOAT64, "F64"},
}};

std::string alsa_format_name(snd_pcm_format_t f) {
  for (const auto& n : kAlsaNamedFormats)
    if (n.format == f) return n.name;
  const char* name = snd_pcm_format_name(f);
  return name ? name : "unknown";
}

// Inverse of alsa_format_name: the capture's own names are tried first, then the library's.
// Neither list matches "unknown", so that name gives nullopt.
std::optional<snd_pcm_format_t> alsa_format_of(std::string_view name) {
  for (const auto& n : kAlsaNamedFormats)
    if (name == n.name) return n.format;
  // The library's format numbers have gaps, and a number without a format has a null name, which
  // must be skipped before the comparison.
  for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
    const char* lib = snd_pcm_format_name(static_cast<snd_pcm_format_t>(f));
    if (lib && name == lib) return static_cast<snd_pcm_format_t>(f);
  }
  return std::nullopt;
}

// Any name outside the first two tests counts as 8 bytes, even "I8" or "unknown", so callers have
// to pass mic_format_supported first.
size_t mic_sample_bytes(std::string_view format) {
  if (format == "I16" || format == "U16") return 2;
  if (format == "I32" || format == "F32") return 4;
  return 8;  // F64
}

template <class T>
T read_sample(const unsigned char* at) {
  T v;
  // Copied rather than read through a cast pointer, because a byte address carries no promise of
  // alignment for T.
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The library's own complaints (a missing PCM name, a bad configuration line)
// would otherwise go to standard error; they belong in the log.
__attribute__((format(printf, 5, 6))) void alsa_log_handler(const char* file, int line, const char* function, int err,
                                                            const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // A message longer than 511 characters is cut here; the buffer still ends in a NUL.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_debug(kVoiceTarget, "voice clips: ALSA {}:{} {}: {}{}", file ? file : "?", line, function ? function : "?",
            text, err ? fmt::format(" ({})", snd_strerror(err)) : std::string());
}

void route_alsa_messages() {
  static std::once_flag once;
  // The handler is global to the process, so one registration serves every later capture.
  std::call_once(once, [] { snd_lib_error_set_handler(&alsa_log_handler); });
}

// The device named micDevice when the library lists it among the input
// devices; otherwise the default one.
std::string alsa_device_for(const std::string& mic) {
  if (mic.empty()) return "default";
  void** hints = nullptr;
  // Card -1 asks for the devices of all cards. When the list cannot be had, the wanted name cannot
  // be confirmed either and the default device is used.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return "default";
  bool listed = false;
  for (void** h = hints; *h && !listed; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");  // none: both directions
    // The "null" device is refused although the library may list it, since it carries no sound. An
    // output-only device has the IOID "Output" and fails the last test.
    listed = name && mic == name && std::string_view(name) != "null" && (!io || std::string_view(io) == "Input");
    // Both hint strings are allocated for the caller and have to be released in each round, also
    // when the entry did not match; free accepts the null ones.
    std::free(name);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return listed ? mic : "default";
}

// Owns one parameter block for the length of a scope, so the many early returns of
// open_alsa_capture need no cleanup. Copying is deleted because two owners would free the same
// block. When the allocation fails p stays null, which the user has to test.
struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
};

// The block passed as any must already hold the device's full configuration space. Testing a
// format does not narrow that space, so the order of the tests does not matter and the same block
// can be narrowed afterwards.
MicOffer alsa_offer(snd_pcm_t* pcm, snd_pcm_hw_params_t* any) {
  MicOffer offer;
  for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f)
    if (snd_pcm_hw_params_test_format(pcm, any, static_cast<snd_pcm_format_t>(f)) == 0)
      offer.formats.push_back(alsa_format_name(static_cast<snd_pcm_format_t>(f)));
  int dir = 0;
  snd_pcm_hw_params_get_channels_min(any, &offer.channels_min);
  snd_pcm_hw_params_get_channels_max(any, &offer.channels_max);
  snd_pcm_hw_params_get_rate_min(any, &offer.rate_min, &dir);
  snd_pcm_hw_params_get_rate_max(any, &offer.rate_max, &dir);
  return offer;
}

}  // namespace

// --- Pure pieces.

MicConfig default_mic_config(const MicOffer& offer) {
  MicConfig c;
  // Formats a microphone commonly gives, read without loss, first.
  static constexpr std::string_view kPreferred[] = {"I16", "F32", "I32", "U16", "F64"};
  // The order of kPreferred decides, not the order of the offer: a device offering U8, I32 and F32
  // gets F32.
  for (std::string_view want : kPreferred) {
    if (std::find(offer.formats.begin(), offer.formats.end(), want) != offer.formats.end()) {
      c.format = want;
      break;
    }
  }
  // Without a preferred format the first offered one is taken even though it cannot be decoded, so
  // that open_alsa_capture can name it in its error. An empty offer leaves the format empty.
  if (c.format.empty() && !offer.formats.empty()) c.format = offer.formats.front();
  // The fewest channels the device allows, since they are mixed to mono anyway: an offer of 2 to 8
  // gives 2, and a minimum of 0 is raised to 1.
  c.channels = std::max(1u, offer.channels_min);
  if (offer.channels_max && c.channels > offer.channels_max) c.channels = offer.channels_max;
  // A range of 8000 to 16000 lacks 44100 and gives 16000; 48000 to 192000 gives 192000. A maximum
  // of 0 stays 0, which the caller refuses.
  c.rate = (offer.rate_min <= 44100 && 44100 <= offer.rate_max) ? 44100 : offer.rate_max;
  return c;
}

// These names have to match the branches of mic_to_mono and the widths in mic_sample_bytes. A name
// added here alone would be decoded as F64, the last branch there.
bool mic_format_supported(std::string_view f) {
  return f == "I16" || f == "I32" || f == "U16" || f == "F32" || f == "F64";
}

namespace {

template <class Convert>
void alsa_frames_to_mono(std::vector<float>& out, const unsigned char* bytes, size_t width, size_t samples,
                         unsigned channels, Convert convert) {
  // The count covers the samples of all channels together, so one step of channels moves on by one
  // frame.
  for (size_t frame = 0; frame < samples; frame += channels) {
    const size_t end = std::min(samples, frame + channels);
    // The sum takes the type the converter returns: double for F64, float for the other formats.
    decltype(convert(bytes)) sum = 0;
    for (size_t i = frame; i < end; ++i) sum += convert(bytes + i * width);
    // An incomplete last frame is still divided by the full channel count. Five samples in two
    // channels make three frames, and the third is its single sample divided by 2, as if the
    // missing one were silent.
    out.push_back(static_cast<float>(sum / static_cast<decltype(sum)>(channels)));
  }
}

}  // namespace

// Turns interleaved samples into one float per frame, with integer formats scaled to the range -1
// to 1. Zero channels or an unsupported format give an empty result. Float input is passed on
// unclamped, and NaN stays NaN; VoiceResampler::push deals with both.
std::vector<float> mic_to_mono(std::string_view format, const void* data, size_t samples, unsigned channels) {
  std::vector<float> out;
  if (channels == 0 || !mic_format_supported(format)) return out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t width = mic_sample_bytes(format);
  // Rounded up to count an incomplete last frame: five samples in two channels reserve (5 + 1) / 2
  // = 3.
  out.reserve((samples + channels - 1) / channels);
  if (format == "I16")
    alsa_frames_to_mono(out, bytes, width, samples, channels,
                        [](const unsigned char* at) { return static_cast<float>(read_sample<int16_t>(at)) / 32768.0f; });
  else if (format == "I32")
    alsa_frames_to_mono(out, bytes, width, samples, channels, [](const unsigned char* at) {
      // Divided in double because a 32-bit integer has more digits than a float holds; the value
      // is rounded once, at the final cast.
      return static_cast<float>(static_cast<double>(read_sample<int32_t>(at)) / 2147483648.0);
    });
  else if (format == "U16")
    alsa_frames_to_mono(out, bytes, width, samples, channels, [](const unsigned char* at) {
      // Unsigned samples have their silence at 32768, so 32768 becomes 0, 0 becomes -1 and 65535
      // just under 1.
      return (static_cast<float>(read_sample<uint16_t>(at)) - 32768.0f) / 32768.0f;
    });
  else if (format == "F32")
    alsa_frames_to_mono(out, bytes, width, samples, channels,
                        [](const unsigned char* at) { return read_sample<float>(at); });
  else  // F64: summed in double precision
    alsa_frames_to_mono(out, bytes, width, samples, channels,
                        [](const unsigned char* at) { return read_sample<double>(at); });
  return out;
}

// --- The stream.

struct AlsaStream {
  // Owned by the stream. Whoever closes it earlier must set it to null, or the destructor closes
  // it a second time.
  snd_pcm_t* pcm = nullptr;
  std::string device;
  MicConfig config;
  // Frames, not bytes or samples, asked for in one read.
  snd_pcm_uframes_t period = 0;
  // Set by close_alsa_stream and polled by the reading job without the mutex, hence atomic.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;  // the reading job has the stream

  ~AlsaStream() {
    // Covers the failures of open_alsa_capture after the device was opened; a reading job that ran
    // to its end has left null here.
    if (pcm) snd_pcm_close(pcm);
  }
};

void close_alsa_stream(AlsaStream& s) {
  // Set before the wait, since the job ends on this flag. If the wait runs out, the job's own
  // shared pointer still keeps the stream alive.
  s.stop.store(true);
  std::unique_lock lock(s.mutex);
  // The reading job looks at the flag after every delivery and at least every
  // 100 ms while the device is quiet; the stream is closed when it ends.
  if (!s.cv.wait_for(lock, 3s, [&] { return !s.running; }))
    log_warn(kVoiceTarget, "voice clips: the ALSA device {} did not stop within the limit", s.device);
}

Result<std::shared_ptr<VoiceService::Capture>> VoiceService::open_alsa_capture(
    const std::string& lang, const std::string& mic, const std::shared_ptr<std::atomic<bool>>& stop) {
  // Comes before the device lookup, whose messages would otherwise miss the log.
  route_alsa_messages();
  auto stream = std::make_shared<AlsaStream>();
  stream->device = alsa_device_for(mic);
  const auto fail = [&](Error e) -> Error {
    return std::move(e).context(tr("Mikrofon nejde poslouchat: parec ani pw-record se nespustily a zařízení ALSA „" +
                                       stream->device + "“ nejde použít",
                                   "The microphone cannot be heard: parec and pw-record did not start and the ALSA "
                                   "device \"" + stream->device + "\" cannot be used"));
  };
  // c_str() ends at the first NUL, so such a name would open a device other than the one shown in
  // the messages.
  if (stream->device.find('\0') != std::string::npos) return fail(Error("the device name holds a NUL character"));
  // Without waiting: a device another program holds answers "busy" at once
  // instead of blocking the listener. A device the previous listener only
  // just released gets a moment to become free.
  int e = 0;
  for (int attempt = 0;; ++attempt) {
    e = snd_pcm_open(&stream->pcm, stream->device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    // Only "busy" is tried again: at most 11 attempts with 10 pauses of 100 ms, about one second,
    // and less when the listener is told to stop.
    if (e != -EBUSY || attempt == 10 || stop->load()) break;
    std::this_thread::sleep_for(100ms);
  }
  if (e < 0) {
    // Nothing was opened, so the destructor must find null.
    stream->pcm = nullptr;
    return fail(Error(snd_strerror(e)));
  }
  // Only the open had to answer at once; from here a read may wait until a whole period has
  // arrived.
  snd_pcm_nonblock(stream->pcm, 0);
  HwParams hw;
  if (!hw.p) return fail(Error("out of memory"));
  // Fills the block with everything the device can do. Both the offer and the setters below work
  // on this space, so it has to come first.
  if ((e = snd_pcm_hw_params_any(stream->pcm, hw.p)) < 0) return fail(Error(snd_strerror(e)));
  stream->config = default_mic_config(alsa_offer(stream->pcm, hw.p));
  MicConfig& cfg = stream->config;
  if (cfg.format.empty() || cfg.rate == 0) return fail(Error("the device offers no capture configuration"));
  // Has to precede the format setter, which dereferences alsa_format_of without a test: the five
  // supported names are all in the table, so the lookup cannot come back empty.
  if (!mic_format_supported(cfg.format)) return fail(Error("unsupported mic format " + cfg.format));
  unsigned rate = cfg.rate;
  // Each setter narrows the same space, so a later one may fail because of an earlier choice. The
  // chain stops at the first failure, with its code in e.
  if ((e = snd_pcm_hw_params_set_access(stream->pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (e = snd_pcm_hw_params_set_format(stream->pcm, hw.p, *alsa_format_of(cfg.format))) < 0 ||
      (e = snd_pcm_hw_params_set_channels(stream->pcm, hw.p, cfg.channels)) < 0 ||
      (e = snd_pcm_hw_params_set_rate_near(stream->pcm, hw.p, &rate, nullptr)) < 0)
    return fail(Error(snd_strerror(e)));
  // The device may settle on a rate near the one asked for. The resampler is built from this
  // value, and a wrong one would shift the speed of the speech.
  cfg.rate = rate;
  // Half a second of buffer in deliveries of about 100 ms, as the recorders
  // give. Left to itself the library picks the largest buffer a device
  // allows: hundreds of megabytes for a plugin without limits.
  unsigned buffer_us = 500'000, period_us = 100'000;
  // Both calls ask for the nearest possible value and narrow the space in turn; the sizes really
  // chosen are read back once the configuration is set.
  snd_pcm_hw_params_set_buffer_time_near(stream->pcm, hw.p, &buffer_us, nullptr);
  snd_pcm_hw_params_set_period_time_near(stream->pcm, hw.p, &period_us, nullptr);
  if ((e = snd_pcm_hw_params(stream->pcm, hw.p)) < 0) return fail(Error(snd_strerror(e)));
  snd_pcm_hw_params_get_period_size(hw.p, &stream->period, nullptr);
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_hw_params_get_buffer_size(hw.p, &buffer);
  log_debug(kVoiceTarget, "voice clips: ALSA buffer {} frames, period {} frames", buffer, stream->period);
  // A period of zero would give the job an empty buffer; a tenth of a second stands in, 4410
  // frames at 44100 Hz.
  if (stream->period == 0) stream->period = std::max(1u, cfg.rate / 10);
  // Started here because the job waits for frames before its first read.
  if ((e = snd_pcm_start(stream->pcm)) < 0) return fail(Error(snd_strerror(e)));

  auto capture = std::make_shared<Capture>();
  capture->label = stream->device;
  capture->stop = stop;
  capture->alsa = stream;
  // Set before the job is posted, so that a close coming while it is still queued waits for it.
  stream->running = true;
  const auto level_every = deps_.timings.level_every;
  // The job holds the capture and the stream by shared pointer, so both outlive this call and any
  // listener that gives up waiting.
  const bool started = scope_.post_blocking([this, capture, stream, level_every](std::stop_token token) {
    AlsaStream& s = *stream;
    const MicConfig c = s.config;
    // Stereo I16 makes 2 * 2 = 4 bytes, so a period of 4410 frames needs a buffer of 17640.
    const size_t frame_bytes = mic_sample_bytes(c.format) * c.channels;
    std::vector<unsigned char> buffer(s.period * frame_bytes);
    // One resampler for the whole stream: it carries its position and last sample from one
    // delivery to the next.
    VoiceResampler resampler(c.rate);
    auto last_level = std::chrono::steady_clock::now();
    const auto recover = [&](int err) {
      log_warn(kVoiceTarget, "voice mic: {}", snd_strerror(err));
      // The library can recover from an overrun, a suspended device or an interrupted call. Other
      // errors come back negative and end the job. The 1 keeps the library quiet, as the error is
      // logged above.
      return snd_pcm_recover(s.pcm, err, 1) >= 0;
    };
    while (!s.stop.load() && !token.stop_requested()) {
      const int ready = snd_pcm_wait(s.pcm, 100);
      if (ready == 0) continue;
      if (ready < 0) {
        if (!recover(ready)) break;
        continue;
      }
      // A delivery shorter than asked leaves no stale samples behind it.
      std::fill(buffer.begin(), buffer.end(), 0);
      const snd_pcm_sframes_t n = snd_pcm_readi(s.pcm, buffer.data(), s.period);
      if (n == -EAGAIN || n == 0) continue;
      if (n < 0) {
        if (!recover(static_cast<int>(n))) break;
        continue;
      }
      const std::vector<float> mono =
          mic_to_mono(c.format, buffer.data(), static_cast<size_t>(n) * c.channels, c.channels);
      const auto now = std::chrono::steady_clock::now();
      if (now - last_level >= level_every) {
        last_level = now;
        double sum = 0;
        for (float x : mono) sum += static_cast<double>(x) * x;
        const auto level = shown_level(static_cast<float>(std::sqrt(sum / std::max<size_t>(mono.size(), 1))));
        // A NaN sample from a float device makes the level NaN, which JSON cannot write, so null
        // is sent. An infinite one is capped to 1 by shown_level.
        deps_.events.emit_raw(event::kVoiceLevel, std::isfinite(level) ? fmt::format("{}", level) : "null");
      }
      capture->blocks.send(resampler.push(mono.data(), mono.size()));
    }
    // Closed here, by the job that used it, so nobody reads a closed stream.
    snd_pcm_drop(s.pcm);
    // A receiver still gets the blocks already queued and learns of the end after them.
    capture->blocks.close();
    // Closing the device and clearing running happen under one lock, so a waiter that sees running
    // false finds the device already released.
    std::lock_guard lock(s.mutex);
    snd_pcm_close(s.pcm);
    s.pcm = nullptr;
    s.running = false;
    s.cv.notify_all();
  });
  if (!started) {
    // The job will not run to clear this. The device itself is closed by the stream's destructor
    // once the last pointer goes.
    stream->running = false;
    return Error::stopped();
  }
  log_info(kVoiceTarget, "voice clips: listening ({}, {}, {} {} Hz)", lang, stream->device, cfg.format, cfg.rate);
  set_error(std::nullopt);
  return capture;
}

}  // namespace zarvo::clips
