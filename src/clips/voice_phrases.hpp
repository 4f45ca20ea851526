#pragma once
// What the voice listener listens for: the phrase table of each language, the
// recogniser's grammar, the reading of its results and the matching of a
// finished utterance against the phrases. Pure functions; the listener runs
// them on its own thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::clips {

enum class VoiceAction { clip = 0, secret = 1, screenshot = 2, vuzoza = 3 };
// "Clip", "Secret", "Screenshot", "Vuzoza": how the log names an action.
std::string_view voice_action_name(VoiceAction action);

struct VoicePhrase {
  std::string phrase;  // words joined by single blanks
  VoiceAction action;
};

struct VoiceWord {
  std::string word;
  double conf = 0;
};

// Czech for exactly "cs", English for anything else.
std::vector<VoicePhrase> voice_phrases(std::string_view lang);
// The grammar handed to the recogniser: every phrase in table order, then
// "[unk]", as a JSON array of strings.
std::string voice_grammar(std::string_view lang);
// The words of a finished result's "result" array; anything unreadable gives
// an empty list.
std::vector<VoiceWord> parse_vosk_words(std::string_view result_json);
// The words other than "[unk]", joined by blanks (what "voice-heard" shows).
std::string heard_text(const std::vector<VoiceWord>& words);
std::optional<VoiceAction> match_voice_phrase(std::string_view lang, const std::vector<VoiceWord>& words);

}  // namespace zarvo::clips
