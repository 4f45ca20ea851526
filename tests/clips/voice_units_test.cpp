// The voice commands' pure parts: the phrase tables, the grammar, the
// matcher's thresholds, the result reader, the capture programs' arguments,
// the resampler and levels, the ALSA device's configuration and its samples
// made mono, the block channel and the pack's entry names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "clips/voice.hpp"
#include "clips/voice_phrases.hpp"

namespace zarvo::clips {
namespace {

using Words = std::vector<VoiceWord>;

// Pins the two phrase tables as the matcher and the grammar see them. Order matters as much as
// content, since the grammar lists the phrases in table order.
TEST(VoicePhrases, TablesHaveTheirSizesLeadInsAndOrder) {
  const auto cs = voice_phrases("cs");
  const auto en = voice_phrases("en");
  EXPECT_EQ(cs.size(), 55u);
  EXPECT_EQ(en.size(), 72u);
  // The tag is compared as it stands: "CS" in capitals, the unknown "de" and the empty string get
  // the same 72 English phrases as "en" does.
  for (std::string_view other : {"de", "", "CS", "en"}) EXPECT_EQ(voice_phrases(other).size(), 72u) << other;
  // The hidden clip phrase leads; otherwise longer phrases come first, stably.
  EXPECT_EQ(en.front().action, VoiceAction::secret);
  size_t secrets = 0, vuzoza = 0;
  for (const auto& p : en) {
    secrets += p.action == VoiceAction::secret;
    vuzoza += p.action == VoiceAction::vuzoza;
  }
  // With 4 secret and 16 vuzoza phrases among the 72, 52 are left for the other actions. Adding or
  // removing a phrase means updating these counts together with the sizes above.
  EXPECT_EQ(secrets, 4u);
  EXPECT_EQ(vuzoza, 16u);
  // Length is counted in words, as spaces plus one: "clip that" gives 2 and "screenshot" gives 1.
  auto words = [](const std::string& s) { return std::count(s.begin(), s.end(), ' ') + 1; };
  for (size_t i = 1; i < en.size(); ++i) {
    // Secret phrases lead whatever their length, so a pair that touches one says nothing about the
    // descending order and is passed over.
    if (en[i - 1].action == VoiceAction::secret || en[i].action == VoiceAction::secret) continue;
    EXPECT_GE(words(en[i - 1].phrase), words(en[i].phrase)) << en[i - 1].phrase << " / " << en[i].phrase;
  }
  // Phrase and action must match in the same entry; a phrase listed under another action does not
  // count.
  auto has = [](const std::vector<VoicePhrase>& t, std::string_view p, VoiceAction a) {
    return std::any_of(t.begin(), t.end(), [&](const VoicePhrase& x) { return x.phrase == p && x.action == a; });
  };
  EXPECT_TRUE(has(cs, "kůl natoč to", VoiceAction::clip));
  EXPECT_TRUE(has(cs, "torvane fotku", VoiceAction::screenshot));
  EXPECT_TRUE(has(en, "zarvo clip that", VoiceAction::clip));
  EXPECT_TRUE(has(en, "screenshot", VoiceAction::screenshot));
  // The lead-in "kůl" belongs to the Czech table; English phrases must not be combined with it.
  EXPECT_FALSE(has(en, "kůl clip that", VoiceAction::clip));
  // Equal lengths keep the table's order: "cool natoč to" before "zarvo natoč to".
  auto at = [&](std::string_view p) {
    // Gives the phrase's index in the Czech table. A phrase that is not there yields cs.size(),
    // 55, so a missing left-hand phrase fails the comparisons below.
    return std::find_if(cs.begin(), cs.end(), [&](const VoicePhrase& x) { return x.phrase == p; }) - cs.begin();
  };
  EXPECT_LT(at("kůl natoč to"), at("cool natoč to"));
  EXPECT_LT(at("cool natoč to"), at("zarvo natoč to"));
  // Two words come before one, even though "natočit" would follow "natoč to" closely in an
  // alphabetical list.
  EXPECT_LT(at("natoč to"), at("natočit"));
}

TEST(VoicePhrases, GrammarIsAJsonArrayEndingInUnk) {
  for (std::string_view lang : {"cs", "en"}) {
    // parse throws on malformed text, so this line is also the check that the grammar is valid
    // JSON.
    const auto grammar = nlohmann::json::parse(voice_grammar(lang));
    const auto table = voice_phrases(lang);
    // The extra element is the closing "[unk]". The assertion has to stop the test here, because
    // indexing a const JSON array past its end is undefined.
    ASSERT_EQ(grammar.size(), table.size() + 1);
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(grammar[i], table[i].phrase);
    EXPECT_EQ(grammar.back(), "[unk]");
  }
  // Longest first, no blanks but inside phrases, the shortest last.
  EXPECT_TRUE(voice_grammar("cs").starts_with(R"(["kůl natoč to","cool natoč to","zarvo natoč to",)")) << voice_grammar("cs");
  // Compares the raw text and not the parsed array, so a space after a comma would show up as a
  // failure too.
  EXPECT_TRUE(voice_grammar("cs").ends_with(R"(,"zachytit","fotku","[unk]"])")) << voice_grammar("cs");
}

// A phrase of one word needs a confidence of 0.9. A longer one needs a good mean and no weak word:
// (0.55 + 1.0) / 2 = 0.775 is refused, (0.6 + 1.0) / 2 = 0.8 is taken, and 1.0, 0.5, 1.0, 1.0 is
// refused for its 0.5 despite a mean of 0.875. English phrases may sit inside a longer utterance,
// while Czech must match the whole utterance once the surrounding [unk] are gone.
TEST(VoiceMatch, ThresholdsAndWindows) {
  struct Case {
    const char* name;
    const char* lang;
    Words words;
    // An empty optional means that no command was recognised, which is also the answer for an
    // utterance without words.
    std::optional<VoiceAction> want;
  };
  const Case cases[] = {
      {"one word at 0.9", "en", {{"screenshot", 0.9}}, VoiceAction::screenshot},
      {"one word at 0.89", "en", {{"screenshot", 0.89}}, std::nullopt},
      {"two words 0.55 + 1.0: mean 0.775", "en", {{"clip", 0.55}, {"that", 1.0}}, std::nullopt},
      {"two words 0.6 + 1.0: mean 0.8", "en", {{"clip", 0.6}, {"that", 1.0}}, VoiceAction::clip},
      {"one of four below 0.55 (mean 0.875)", "en", {{"cool", 1.0}, {"take", 0.5}, {"a", 1.0}, {"photo", 1.0}},
       std::nullopt},
      {"lead-in below 0.55: the phrase after it still counts", "en",
       {{"cool", 0.5}, {"take", 1.0}, {"a", 1.0}, {"photo", 1.0}}, VoiceAction::screenshot},
      {"english phrase inside a longer utterance", "en",
       {{"well", 1.0}, {"clip", 1.0}, {"that", 1.0}, {"now", 1.0}}, VoiceAction::clip},
      {"english [unk] between the words", "en", {{"clip", 1.0}, {"[unk]", 1.0}, {"that", 1.0}}, std::nullopt},
      {"czech exact utterance", "cs", {{"natoč", 1.0}, {"to", 1.0}}, VoiceAction::clip},
      {"czech one more word", "cs", {{"natoč", 1.0}, {"to", 1.0}, {"fotku", 1.0}}, std::nullopt},
      {"czech surrounded by [unk]", "cs", {{"[unk]", 0.2}, {"natoč", 1.0}, {"to", 1.0}, {"[unk]", 0.1}},
       VoiceAction::clip},
      {"czech lead-in", "cs", {{"kůl", 0.9}, {"udělej", 0.9}, {"fotku", 0.9}}, VoiceAction::screenshot},
      {"czech single word needs 0.9", "cs", {{"fotku", 0.89}}, std::nullopt},
      {"only [unk]", "en", {{"[unk]", 1.0}, {"[unk]", 1.0}}, std::nullopt},
      {"hidden phrase wins", "en", {{"clip", 1.0}, {"the", 1.0}, {"wall", 1.0}}, VoiceAction::secret},
      {"hidden single word", "en", {{"vuzoza", 0.95}}, VoiceAction::vuzoza},
      {"nothing", "en", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_voice_phrase(c.lang, c.words), c.want) << c.name;
}

// The reader never fails outright. An entry with a missing or mistyped field stays in the list
// with "" or 0.0 in its place, while text that is not JSON, has no "result" or holds an object
// there gives an empty list.
TEST(VoiceMatch, ResultReaderAndHeardText) {
  struct Case {
    const char* json;
    Words want;
  };
  const Case cases[] = {
      {R"({"result":[{"word":"clip","conf":1},{"word":"that","conf":0.75}],"text":"clip that"})",
       {{"clip", 1.0}, {"that", 0.75}}},
      {R"({"result":[{"conf":0.5},{"word":7,"conf":"x"}]})", {{"", 0.5}, {"", 0.0}}},
      {R"({"text":"clip that"})", {}},
      {"not json", {}},
      {R"({"result":{"word":"clip"}})", {}},
  };
  for (const Case& c : cases) {
    const auto got = parse_vosk_words(c.json);
    // Stops before the loop, which indexes the wanted words by the position of the read ones.
    ASSERT_EQ(got.size(), c.want.size()) << c.json;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].word, c.want[i].word) << c.json;
      EXPECT_DOUBLE_EQ(got[i].conf, c.want[i].conf) << c.json;
    }
  }
  // Unknown words vanish together with their separators, so one space is left between "clip" and
  // "that" where an [unk] stood.
  EXPECT_EQ(heard_text({{"[unk]", 1}, {"clip", 1}, {"[unk]", 1}, {"that", 1}}), "clip that");
  EXPECT_EQ(heard_text({{"[unk]", 1}}), "");
}

// Checks which recorders are offered, in which order, and the exact argument lists, both asking
// for 16 kHz mono signed 16-bit samples. The vectors are compared whole, so the order of the
// arguments counts as well.
TEST(VoiceCapture, ProgramArguments) {
  const auto none = capture_programs("");
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].program, "parec");
  // An empty device name adds no device option at all, which leaves the choice of microphone to
  // the sound server.
  EXPECT_EQ(none[0].args, (std::vector<std::string>{"--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=100"}));
  EXPECT_EQ(none[1].program, "pw-record");
  // The closing "-" takes the place of a file name and sends the recording to standard output.
  EXPECT_EQ(none[1].args, (std::vector<std::string>{"--rate", "16000", "--channels", "1", "--format", "s16", "-"}));
  const auto named = capture_programs("-alsa_input.usb");
  // Here the device option goes last, but for pw-record it goes before the "-", which stays the
  // final argument.
  EXPECT_EQ(named[0].args.back(), "--device=-alsa_input.usb");
  // The device is glued to its option: a name starting with "-" stays a value.
  EXPECT_EQ(named[1].args, (std::vector<std::string>{"--rate", "16000", "--channels", "1", "--format", "s16",
                                                     "--target=-alsa_input.usb", "-"}));
}

// Covers the path from samples to the meter and from device rate to 16 kHz. The resampler keeps
// its position and last sample between calls, so each part below starts with its own instance.
TEST(VoiceCapture, LevelsAndResampling) {
  std::vector<int16_t> loud(1600, 16384), quiet(1600, 0);
  // A constant 16384 has a root mean square of 16384 / 32768 = 0.5. The 1600 samples are a tenth
  // of a second at 16 kHz.
  EXPECT_FLOAT_EQ(block_rms(loud.data(), loud.size()), 0.5f);
  EXPECT_FLOAT_EQ(block_rms(quiet.data(), quiet.size()), 0.0f);
  // An empty block has level 0; dividing by its length would give 0 / 0.
  EXPECT_FLOAT_EQ(block_rms(nullptr, 0), 0.0f);
  // Both values agree with a gain of 4 capped at 1: 0.3 would reach 1.2 and is shown as 1.0, while
  // 0.1 becomes 0.4.
  EXPECT_FLOAT_EQ(shown_level(0.3f), 1.0f);
  EXPECT_FLOAT_EQ(shown_level(0.1f), 0.4f);

  // 48 kHz: one output sample per three input frames, interpolated from the
  // previous sample and carried across deliveries.
  VoiceResampler r(48000);
  std::vector<float> ramp;
  for (int i = 1; i <= 9; ++i) ramp.push_back(i / 10.0f);
  // The split at 4 falls between two outputs on purpose: positions 0 and 3 come out of this
  // delivery, 6 and 9 out of the next one.
  auto first = r.push(ramp.data(), 4);
  auto second = r.push(ramp.data() + 4, 5);
  first.insert(first.end(), second.begin(), second.end());
  // Outputs at input positions 0 (the zero before the first sample), 3, 6
  // and 9, the position carried from the first delivery into the second.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], 0);
  // A tolerance of one step covers the cut to an integer and float rounding: 0.3 * 32767 is
  // 9830.1, and the sample may land right beside it.
  EXPECT_NEAR(first[1], 0.3 * 32767, 1);
  EXPECT_NEAR(first[2], 0.6 * 32767, 1);
  EXPECT_NEAR(first[3], 0.9 * 32767, 1);
  // The same ramp in one delivery gives the same samples.
  VoiceResampler whole(48000);
  EXPECT_EQ(whole.push(ramp.data(), ramp.size()), first);
  // Clamping: beyond ±1 stays at full scale.
  VoiceResampler same(16000);
  std::vector<float> wild = {2.0f, -3.0f};
  // Full scale is symmetric, so -3.0 ends at -32767 and not at -32768. The leading 0 is the start
  // position, given once for each resampler.
  auto clamped = same.push(wild.data(), wild.size());
  // At 16 kHz a position of exactly 1 also takes the new sample itself.
  EXPECT_EQ(clamped, (std::vector<int16_t>{0, 32767, -32767}));
  // The same -3.0 again, now on a resampler already running: one sample in gives exactly one out,
  // without another leading zero.
  auto next = same.push(wild.data() + 1, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], -32767);
}

// NaN and the infinities are replaced by 0 and not clamped to full scale. A NaN kept as the
// previous sample would spoil the interpolation of the next one, and converting it to an integer
// is undefined.
TEST(VoiceCapture, NonFiniteSamplesResampleAsSilence) {
  VoiceResampler same(16000);
  const std::vector<float> odd = {NAN, INFINITY, -INFINITY, 0.5f};
  const auto out = same.push(odd.data(), odd.size());
  // Four samples plus the zero before the first one. The valid 0.5 at the end shows that the bad
  // values leave no trace: 0.5 * 32767 = 16383.5 is cut to 16383.
  ASSERT_EQ(out.size(), 5u);
  for (size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out.back(), 16383);
}

// The choice takes the fewest channels offered and the rate nearest to 44100 within the device's
// range: 48000 to 48000 gives 48000, 8000 to 32000 gives 32000. I16 is preferred wherever it is
// offered, and F32 goes before F64.
TEST(VoiceAlsaConfig, TheDevicesDefaultConfiguration) {
  struct Case {
    const char* name;
    // The values after the format names are the lowest and highest channel count, then the lowest
    // and highest rate.
    MicOffer offer;
    MicConfig want;
    // A configuration is chosen even when its format cannot be read, as with U8 or S24_3LE, so the
    // caller has to ask mic_format_supported before using it.
    bool readable;
  };
  const Case cases[] = {
      {"a plug device offering everything",
       {{"I8", "U8", "I16", "U16", "I32", "U32", "F32", "F64"}, 1, 1024, 1, 4'000'000},
       {"I16", 1, 44100},
       true},
      {"a stereo-only 48 kHz card", {{"I16", "I32"}, 2, 2, 48000, 48000}, {"I16", 2, 48000}, true},
      {"a float device up to 96 kHz", {{"F32", "F64"}, 1, 8, 8000, 96000}, {"F32", 1, 44100}, true},
      {"only doubles, below 44.1 kHz", {{"F64"}, 1, 1, 8000, 32000}, {"F64", 1, 32000}, true},
      {"unsigned 16-bit", {{"U16", "U8"}, 1, 2, 44100, 44100}, {"U16", 1, 44100}, true},
      {"only 8-bit", {{"U8"}, 1, 1, 8000, 8000}, {"U8", 1, 8000}, false},
      {"only 24-bit packed", {{"S24_3LE"}, 2, 2, 48000, 48000}, {"S24_3LE", 2, 48000}, false},
      {"nothing at all", {{}, 0, 0, 0, 0}, {"", 1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MicConfig got = default_mic_config(c.offer);
    EXPECT_EQ(got.format, c.want.format);
    EXPECT_EQ(got.channels, c.want.channels);
    EXPECT_EQ(got.rate, c.want.rate);
    EXPECT_EQ(mic_format_supported(got.format), c.readable);
  }
  // Names must match exactly, so lower-case "i16" is as unsupported as an empty name or a width
  // the reader does not handle.
  for (std::string_view f : {"I8", "U8", "U32", "I64", "U64", "S24_LE", "i16", ""})
    EXPECT_FALSE(mic_format_supported(f)) << f;
}

// Lays the samples out as raw bytes in the machine's own byte order, the form in which a device
// delivers them, so one case table can hold several sample types.
template <class T>
std::vector<unsigned char> alsa_bytes(std::initializer_list<T> samples) {
  // Sized in full beforehand, because memcpy writes into existing elements and does not grow the
  // vector.
  std::vector<unsigned char> out(samples.size() * sizeof(T));
  size_t at = 0;
  for (T s : samples) {
    std::memcpy(out.data() + at, &s, sizeof s);
    at += sizeof s;
  }
  return out;
}

// Each format is scaled to about -1 to 1 before the channels are averaged. For I16 the frame 8192,
// 24576 has the mean 16384, and 16384 / 32768 = 0.5; for U16 the middle is taken off first, so
// 49152 gives 16384 / 32768 = 0.5. Floats pass unclamped, as 1.5 shows; the resampler limits them
// later.
TEST(VoiceAlsaConfig, DeliveriesBecomeMono) {
  struct Case {
    const char* name;
    const char* format;
    std::vector<unsigned char> bytes;
    // Counts single samples over all channels, not frames or bytes: 6 samples with 2 channels make
    // 3 frames.
    size_t samples;
    unsigned channels;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"I16 stereo: the mean of each frame", "I16", alsa_bytes<int16_t>({16384, 0, -32768, -32768, 8192, 24576}), 6, 2,
       {0.25f, -1.0f, 0.5f}},
      {"I16 mono unchanged but scaled", "I16", alsa_bytes<int16_t>({32767, -16384}), 2, 1, {32767 / 32768.0f, -0.5f}},
      {"I32", "I32", alsa_bytes<int32_t>({1073741824, INT32_MIN}), 2, 1, {0.5f, -1.0f}},
      {"U16: 32768 is the middle", "U16", alsa_bytes<uint16_t>({32768, 0, 49152, 65535}), 4, 1,
       {0.0f, -1.0f, 0.5f, 32767 / 32768.0f}},
      {"F32 as it is", "F32", alsa_bytes<float>({0.75f, -0.25f, 1.5f}), 3, 1, {0.75f, -0.25f, 1.5f}},
      {"F64 summed in double precision", "F64", alsa_bytes<double>({0.5, 0.25, -1.0, 1.0}), 4, 2, {0.375f, 0.0f}},
      // A shorter last frame is still divided by the full channel count.
      {"a short last frame", "I16", alsa_bytes<int16_t>({16384, 16384, 16384, 16384}), 4, 3, {0.5f, 1.0f / 6}},
      {"no channels", "I16", alsa_bytes<int16_t>({1, 2}), 2, 0, {}},
      {"an unreadable format", "U8", {1, 2, 3}, 3, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero channels and an unreadable format both give an empty result, so nothing is divided by
    // zero or read with a guessed sample width.
    const auto got = mic_to_mono(c.format, c.bytes.data(), c.samples, c.channels);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
  // A 48 kHz stereo device: three frames in for each sample out, each frame
  // the mean of its two channels.
  std::vector<int16_t> stereo;
  // Even frames hold 0 and 8192, odd ones 8192 twice. Their means are 4096 / 32768 = 0.125 and
  // 8192 / 32768 = 0.25, so taking one channel alone would be noticed.
  for (int i = 0; i < 4800; ++i) {
    stereo.push_back(static_cast<int16_t>(i % 2 ? 8192 : 0));
    stereo.push_back(8192);
  }
  const auto mono = mic_to_mono("I16", stereo.data(), stereo.size(), 2);
  ASSERT_EQ(mono.size(), 4800u);
  EXPECT_FLOAT_EQ(mono[0], 0.125f);
  EXPECT_FLOAT_EQ(mono[1], 0.25f);
  VoiceResampler r(48000);
  // 1600 samples and the zero before the first input sample.
  EXPECT_EQ(r.push(mono.data(), mono.size()).size(), 1601u);
}

// Walks the channel through its three answers: a timeout while it is empty and open, the blocks in
// the order they were sent, and the close once nothing is left.
TEST(VoiceCapture, BlockChannelDeliversTimesOutAndCloses) {
  BlockChannel ch;
  using clock = std::chrono::steady_clock;
  EXPECT_TRUE(std::holds_alternative<BlockChannel::Timeout>(ch.receive_until(clock::now() + std::chrono::milliseconds(20))));
  // Sent before the thread starts, so {1, 2} is certain to be ahead of the thread's {3}.
  ch.send({1, 2});
  std::thread closer([&] {
    ch.send({3});
    ch.close();
  });
  // Ten seconds is a ceiling that keeps a slow machine from failing the test, not a time it is
  // meant to wait.
  auto a = ch.receive_until(clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<std::vector<int16_t>>(a));
  EXPECT_EQ(std::get<std::vector<int16_t>>(a), (std::vector<int16_t>{1, 2}));
  // After the join both the second block and the close have happened, so the next two answers no
  // longer depend on timing.
  closer.join();
  // What was sent before the close still arrives, then the close.
  EXPECT_TRUE(std::holds_alternative<std::vector<int16_t>>(ch.receive_until(clock::now() + std::chrono::seconds(10))));
  EXPECT_TRUE(std::holds_alternative<BlockChannel::Closed>(ch.receive_until(clock::now() + std::chrono::seconds(10))));
}

// A model entry loses its top folder and keeps the rest, with backslashes treated as separators. A
// library entry is reduced to its base name, and is kept when it ends in .so or .dll. The name is
// checked before that, so "..", "." or an empty part is refused even in front of libvosk.so.
TEST(VoicePack, EntryNames) {
  const std::optional<std::string> skip;
  const std::string refuse = "refused";
  struct Case {
    const char* name;
    bool library;
    // Kept names are wrapped in std::optional explicitly, because a bare string would select the
    // second alternative and mean a refusal.
    std::variant<std::optional<std::string>, std::string> want;  // kept / skipped, or "refused"
  };
  const Case cases[] = {
      {"vosk-model-small-cs/am/final.mdl", false, std::optional<std::string>("am/final.mdl")},
      {"vosk-model-small-cs\\conf\\model.conf", false, std::optional<std::string>("conf/model.conf")},
      {"README", false, std::optional<std::string>("README")},
      {"vosk-model/", false, skip},
      {"vosk-model\\", false, skip},
      {"top/../escape", false, refuse},
      {"top\\..\\..\\escape", false, refuse},
      {"top/a/..b", false, refuse},
      {"top//etc/passwd", false, refuse},
      {"top/./x", false, refuse},
      {"top/a//b", false, refuse},
      {"vosk-linux-x86_64-0.3.45/libvosk.so", true, std::optional<std::string>("libvosk.so")},
      {"vosk-linux-x86_64-0.3.45/lib/deep/libextra.so", true, std::optional<std::string>("libextra.so")},
      {"vosk-linux-x86_64-0.3.45/vosk_api.h", true, skip},
      {"vosk-linux-x86_64-0.3.45/libvosk.dll", true, std::optional<std::string>("libvosk.dll")},
      {"vosk-linux-x86_64-0.3.45/../libvosk.so", true, refuse},
      {"libvosk.so", true, std::optional<std::string>("libvosk.so")},
  };
  for (const Case& c : cases) {
    const auto got = voice_pack_entry_path(c.name, c.library);
    // The alternative held decides, not its text; "refused" is a marker and is not compared with
    // anything.
    if (std::holds_alternative<std::string>(c.want)) {
      EXPECT_FALSE(got.ok()) << c.name;
      // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
      // one.
      if (!got.ok()) {
        EXPECT_EQ(got.error().message(), std::string("the archive holds an unsafe name: ") + c.name);
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().render();
      // An empty optional stands for a skipped entry, so one comparison covers kept and skipped
      // names alike.
      EXPECT_EQ(*got, std::get<0>(c.want)) << c.name;
    }
  }
}

// The library job takes no language, as one library serves all models. The model falls back to
// English for everything but "cs", the same rule as in the phrase tables, which keeps the model
// and the phrases in one language.
TEST(VoicePack, JobsByLanguage) {
  EXPECT_EQ(library_job(Endpoints()).nominal, 7185065u);
  EXPECT_TRUE(library_job(Endpoints()).library);
  EXPECT_EQ(library_job(Endpoints()).path, "/alphacep/vosk-api/releases/download/v0.3.45/vosk-linux-x86_64-0.3.45.zip");
  EXPECT_EQ(model_job(Endpoints(), "cs").path, "/vosk/models/vosk-model-small-cs-0.4-rhasspy.zip");
  EXPECT_EQ(model_job(Endpoints(), "cs").nominal, 46088666u);
  for (std::string_view other : {"en", "de", ""}) {
    EXPECT_EQ(model_job(Endpoints(), other).path, "/vosk/models/vosk-model-small-en-us-0.15.zip") << other;
    EXPECT_EQ(model_job(Endpoints(), other).nominal, 41205931u);
    EXPECT_FALSE(model_job(Endpoints(), other).library);
  }
}

}  // namespace
}  // namespace zarvo::clips
