/*
 * Builds the phrase list of a language and matches finished utterances against it. The same
 * ordered list feeds both the grammar given to the recogniser and the matcher, so a phrase added
 * to a table reaches both. A recogniser result is parsed into words with confidences, which are
 * then compared with the phrases in list order, the first fit deciding the action. No state is
 * kept between calls: the list is rebuilt each time.
 */
#include "clips/voice_phrases.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace zarvo::clips {

namespace {

struct Entry {
  std::string_view text;
  VoiceAction action;
};

constexpr std::array kCzech = {
    Entry{"natoč to", VoiceAction::clip},       Entry{"natoč tohle", VoiceAction::clip},
    Entry{"natočit", VoiceAction::clip},        Entry{"natočit to", VoiceAction::clip},
    Entry{"uložit to", VoiceAction::clip},      Entry{"nahrát to", VoiceAction::clip},
    Entry{"zachytit", VoiceAction::clip},       Entry{"zachytit to", VoiceAction::clip},
    Entry{"udělej fotku", VoiceAction::screenshot}, Entry{"udělej obrázek", VoiceAction::screenshot},
    Entry{"fotku", VoiceAction::screenshot},
};

constexpr std::array kEnglish = {
    Entry{"clip that", VoiceAction::clip},           Entry{"clip it", VoiceAction::clip},
    Entry{"clip this", VoiceAction::clip},           Entry{"save that", VoiceAction::clip},
    Entry{"save this", VoiceAction::clip},           Entry{"record that", VoiceAction::clip},
    Entry{"capture that", VoiceAction::clip},        Entry{"grab that", VoiceAction::clip},
    Entry{"take a screenshot", VoiceAction::screenshot}, Entry{"screenshot that", VoiceAction::screenshot},
    Entry{"screenshot", VoiceAction::screenshot},    Entry{"take a picture", VoiceAction::screenshot},
    Entry{"take a photo", VoiceAction::screenshot},
};

// Kept out of plain sight in the binary, so the surprises stay surprises.
constexpr std::array kHidden = {
    Entry{"Y2jtkGI1bQNga3WefV==", VoiceAction::secret},
    Entry{"dnV6b3ph", VoiceAction::vuzoza},
    Entry{"aGV5IHZ1em96YQ==", VoiceAction::vuzoza},
    Entry{"aGVsbG8gdnV6b3ph", VoiceAction::vuzoza},
    Entry{"dnV6b3phIHRpbWU=", VoiceAction::vuzoza},
};

// Each lead-in is put before each phrase of its language, so one more entry here lengthens the
// grammar by a full copy of the table.
constexpr std::array<std::string_view, 4> kCzechLeadIns = {"kůl", "cool", "zarvo", "torvane"};
constexpr std::array<std::string_view, 3> kEnglishLeadIns = {"cool", "zarvo", "torvane"};

// Counts blanks and adds one, so "clip that" gives 2. This relies on words being joined by single
// blanks.
size_t word_count(std::string_view phrase) { return static_cast<size_t>(std::count(phrase.begin(), phrase.end(), ' ')) + 1; }

// The parts are views into s, which has to outlive them. Two blanks in a row would give an empty
// part that matches no real word.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t sp = s.find(' ', start);
    parts.push_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) return parts;
    start = sp + 1;
  }
}

}  // namespace

std::string_view voice_action_name(VoiceAction action) {
  switch (action) {
    case VoiceAction::clip: return "Clip";
    case VoiceAction::secret: return "Secret";
    case VoiceAction::screenshot: return "Screenshot";
    case VoiceAction::vuzoza: return "Vuzoza";
  }
  return "Clip";
}

// The 11 Czech entries, with four lead-ins and the bare form, give 55 phrases. The 13 plain
// English ones, with three lead-ins, give 52, and the encoded entries come on top.
std::vector<VoicePhrase> voice_phrases(std::string_view lang) {
  const bool czech = lang == "cs";
  std::vector<std::pair<std::string, VoiceAction>> entries;
  if (czech) {
    for (const Entry& e : kCzech) entries.emplace_back(std::string(e.text), e.action);
  } else {
    for (const Entry& e : kEnglish) entries.emplace_back(std::string(e.text), e.action);
    for (const Entry& e : kHidden) {
      auto decoded = base64_decode(e.text);
      // An entry that doesn't decode to valid UTF-8 is left out, as its text would end up inside
      // the JSON grammar.
      if (decoded && is_valid_utf8(*decoded)) entries.emplace_back(std::move(*decoded), e.action);
    }
  }
  std::vector<VoicePhrase> out;
  for (const auto& [text, action] : entries) {
    auto add = [&](std::string_view lead) { out.push_back({std::string(lead) + " " + text, action}); };
    if (czech)
      for (auto lead : kCzechLeadIns) add(lead);
    else
      for (auto lead : kEnglishLeadIns) add(lead);
    out.push_back({text, action});
  }
  // The matcher takes the first fit, so order is priority: secret phrases first, then those with
  // more words, so "cool clip that" is tried before "clip that". The stable sort keeps table order
  // among equals.
  std::stable_sort(out.begin(), out.end(), [](const VoicePhrase& a, const VoicePhrase& b) {
    const bool sa = a.action == VoiceAction::secret, sb = b.action == VoiceAction::secret;
    if (sa != sb) return sa;
    return word_count(a.phrase) > word_count(b.phrase);
  });
  return out;
}

std::string voice_grammar(std::string_view lang) {
  // The phrases hold no quote or backslash, so they go in as they are.
  std::string out = "[";
  for (const VoicePhrase& p : voice_phrases(lang)) {
    out += '"';
    out += p.phrase;
    out += "\",";
  }
  // Each phrase leaves a comma behind it, so this last element also closes the list correctly.
  // "[unk]" gives the recogniser somewhere to put speech outside the phrases.
  return out + "\"[unk]\"]";
}

std::vector<VoiceWord> parse_vosk_words(std::string_view result_json) {
  std::vector<VoiceWord> words;
  JsonReadOptions opts;
  auto parsed = parse_json(result_json, opts);
  if (!parsed || !parsed->is_object()) return words;
  const auto it = parsed->find("result");
  if (it == parsed->end() || !it->is_array()) return words;
  for (const Json& item : *it) {
    // An unreadable item still takes its place as an empty word with confidence 0, so the words on
    // either side of it don't become neighbours and form a phrase.
    VoiceWord w;
    if (item.is_object()) {
      if (auto word = item.find("word"); word != item.end() && word->is_string()) w.word = word->get<std::string>();
      if (auto conf = item.find("conf"); conf != item.end() && conf->is_number()) w.conf = conf->get<double>();
    }
    words.push_back(std::move(w));
  }
  return words;
}

std::string heard_text(const std::vector<VoiceWord>& words) {
  std::string out;
  for (const VoiceWord& w : words) {
    if (w.word == "[unk]") continue;
    if (!out.empty()) out += ' ';
    out += w.word;
  }
  return out;
}

std::optional<VoiceAction> match_voice_phrase(std::string_view lang, const std::vector<VoiceWord>& words) {
  const bool czech = lang == "cs";
  std::vector<const VoiceWord*> list;
  // Czech drops "[unk]" before comparing, so "natoč [unk] to" still fits "natoč to". English keeps
  // it, so "clip [unk] that" doesn't fit "clip that", though the phrase may sit anywhere within a
  // longer utterance.
  for (const VoiceWord& w : words)
    if (!czech || w.word != "[unk]") list.push_back(&w);
  for (const VoicePhrase& p : voice_phrases(lang)) {
    const auto parts = split_blanks(p.phrase);
    const size_t b = parts.size();
    // Czech: the whole utterance must be the phrase.
    if (czech && list.size() != b) continue;
    if (b == 1) {
      for (const VoiceWord* w : list)
        if (w->word == parts[0] && w->conf >= 0.9) return p.action;
      continue;
    }
    if (list.size() < b) continue;
    for (size_t start = 0; start + b <= list.size(); ++start) {
      double sum = 0;
      bool fits = true;
      for (size_t k = 0; k < b && fits; ++k) {
        const VoiceWord* w = list[start + k];
        fits = w->word == parts[k] && w->conf >= 0.55;
        // The sum may be partial when a word fails, but it is read only if all of them fit.
        sum += w->conf;
      }
      // Each word needs 0.55 and the phrase a mean of 0.8. Confidences 0.65 and 0.97 average 0.81
      // and pass; 0.7 and 0.85 average 0.775 and fail; 0.5 and 1.0 fail on the first word.
      if (fits && sum / static_cast<double>(b) >= 0.8) return p.action;
    }
  }
  return std::nullopt;
}

}  // namespace zarvo::clips
