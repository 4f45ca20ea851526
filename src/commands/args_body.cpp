/*
 * Turns the JSON body of a command into its arguments, with a short cut for byte lists. The body
 * is first cut into top-level members by brackets and quotes alone, leaving each value as a view
 * into the body; then each value is read on its own. An argument the contract marks as bytes goes
 * through a small integer scanner and becomes a binary value, and the rest go to the JSON reader.
 * Repeated keys are refused at the top level here and deeper down by that reader, both ending in
 * the same kind of message.
 */
#include "commands/args_body.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include <fmt/format.h>

#include "contract/arguments.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

// Counts the argument object itself as one level, which leaves 127 for a value inside it.
constexpr int kArgsMaxDepth = 128;

bool body_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t body_skip_space(std::string_view t, size_t i) {
  while (i < t.size() && body_is_space(t[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at i (one past the closing
// quote), or npos when it never closes.
size_t body_string_end(std::string_view t, size_t i) {
  // The character after a backslash is skipped whatever it is, so an escaped quote doesn't end the
  // string. A backslash at the very end runs past the text and gives npos.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at i, judged only by its brackets and
// strings; whether it is well formed is for its reader. `depth` is the
// nesting the value starts at.
Result<size_t> body_value_end(std::string_view t, size_t i, int depth, int max_depth) {
  if (i >= t.size()) return Error("unexpected end of input");
  const char c = t[i];
  if (c == '"') {
    size_t end = body_string_end(t, i);
    if (end == std::string_view::npos) return Error("unterminated string");
    return end;
  }
  if (c == '{' || c == '[') {
    int open = 0;
    for (; i < t.size(); ++i) {
      const char d = t[i];
      if (d == '"') {
        size_t end = body_string_end(t, i);
        if (end == std::string_view::npos) return Error("unterminated string");
        // Steps back one because the loop moves on by one; brackets inside the string are thereby
        // never counted.
        i = end - 1;
      } else if (d == '{' || d == '[') {
        // Called with depth 1 and a maximum of 128, a value may open 127 nested brackets, and the
        // 128th is refused.
        if (depth + ++open > max_depth) return Error("recursion limit exceeded");
      } else if (d == '}' || d == ']') {
        // The kinds of bracket aren't compared, so "[}" ends here as a value and is left for the
        // reader to judge.
        if (--open == 0) return i + 1;
      }
    }
    return Error("unexpected end of input");
  }
  while (i < t.size() && !body_is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  // A number or literal ends before white space, a comma or a closing bracket. The range can be
  // empty, as in {"a":,}, which is also left to the reader.
  return i;
}

// A command or key not in the contract table counts as no byte argument and takes the ordinary
// JSON path.
bool is_bytes_argument(std::string_view command, std::string_view key) {
  for (const auto& a : contract::kArguments) {
    if (a.command == command && a.key == key) return a.kind == "bytes";
  }
  return false;
}

// The happy path of a byte list: "[" integers 0..255 "]" with white space.
// Anything else (a sign, a fraction, 256, a leading zero, another type) gives
// nothing, and the list is read as JSON for the command's own refusal.
std::optional<std::vector<uint8_t>> read_byte_list(std::string_view t) {
  size_t i = body_skip_space(t, 0);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  std::vector<uint8_t> out;
  // Each byte takes at least two characters ("0,").
  out.reserve(t.size() / 2);
  i = body_skip_space(t, i + 1);
  // "[]" is a valid empty list. Here and at the other closing bracket, text after it other than
  // white space rejects the short cut.
  if (i < t.size() && t[i] == ']') return body_skip_space(t, i + 1) == t.size() ? std::optional(std::move(out)) : std::nullopt;
  for (;;) {
    size_t start = i;
    unsigned value = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 4) value = value * 10 + unsigned(t[i++] - '0');
    // The scan stops after four digits: enough to see that a number is too long, while value stays
    // at 9999 or less and can't overflow.
    const size_t digits = i - start;
    // "0" and "255" pass; "256", "1000" and "007" don't. No digits at all also ends here, which
    // covers "[1,]" after its comma.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && t[start] == '0')) return std::nullopt;
    out.push_back(static_cast<uint8_t>(value));
    i = body_skip_space(t, i);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == ']') return body_skip_space(t, i + 1) == t.size() ? std::optional(std::move(out)) : std::nullopt;
    if (t[i] != ',') return std::nullopt;
    i = body_skip_space(t, i + 1);
  }
}

std::string body_invalid_args(std::string_view command) {
  return tr(fmt::format("Neplatné argumenty příkazu {}", command), fmt::format("invalid args for command {}", command));
}

std::string body_repeated_key(std::string_view command, std::string_view arg, std::string_view key) {
  // A key repeated at the top level is passed as both arg and key, so the shorter text names it
  // once.
  if (arg == key)
    return tr(fmt::format("Neplatné argumenty příkazu `{}`: klíč `{}` je uveden dvakrát", command, key),
              fmt::format("invalid args `{}` for command `{}`: the key is repeated", key, command));
  return tr(fmt::format("Neplatné argumenty `{}` příkazu `{}`: klíč `{}` je uveden dvakrát", arg, command, key),
            fmt::format("invalid args `{}` for command `{}`: the key `{}` is repeated", arg, command, key));
}

// core/json's reader names a repeated key "duplicate field `<key>`".
std::optional<std::string> body_repeated_in(const Error& e) {
  // Has to match the reader's wording exactly. If it doesn't, a nested repeated key is still
  // refused, but with the general message that names no key.
  static constexpr std::string_view kPrefix = "duplicate field `";
  std::string text = e.render();
  if (!text.starts_with(kPrefix) || !text.ends_with('`')) return std::nullopt;
  return text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
}

}  // namespace

// The values are views into text, so the text has to outlive the members. Repeated keys are kept
// in their order, and refusing them is up to the caller.
Result<std::vector<RawMember>> split_json_object(std::string_view text, int max_depth) {
  size_t i = body_skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return Error("not an object");
  if (max_depth < 1) return Error("recursion limit exceeded");
  std::vector<RawMember> members;
  i = body_skip_space(text, i + 1);
  if (i < text.size() && text[i] == '}') {
    if (body_skip_space(text, i + 1) != text.size()) return Error("text after the object");
    return members;
  }
  for (;;) {
    if (i >= text.size() || text[i] != '"') return Error("expected a key");
    size_t key_end = body_string_end(text, i);
    if (key_end == std::string_view::npos) return Error("unterminated string");
    auto key = parse_json(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return Error("invalid key");
    i = body_skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return Error("expected ':'");
    i = body_skip_space(text, i + 1);
    auto end = body_value_end(text, i, 1, max_depth);
    if (!end) return std::move(end).error();
    members.push_back(RawMember{key->get<std::string>(), text.substr(i, *end - i)});
    i = body_skip_space(text, *end);
    if (i >= text.size()) return Error("unexpected end of input");
    if (text[i] == '}') break;
    if (text[i] != ',') return Error("expected ',' or '}'");
    // The loop then demands a key again, so a comma before the closing brace ends as "expected a
    // key".
    i = body_skip_space(text, i + 1);
  }
  if (body_skip_space(text, i + 1) != text.size()) return Error("text after the object");
  return members;
}

Result<Json> read_command_args(std::string_view command, std::string_view body) {
  Json args = Json::object();
  // An empty body means a command without arguments, not an error.
  if (body.empty()) return args;
  auto members = split_json_object(body, kArgsMaxDepth);
  if (!members) return Error(body_invalid_args(command));
  // Holds views of the keys inside members, which isn't changed while the set is in use.
  std::unordered_set<std::string_view> seen;
  for (const RawMember& m : *members) {
    if (!seen.insert(m.key).second) return Error(body_repeated_key(command, m.key, m.key));
    if (is_bytes_argument(command, m.key)) {
      // A list the scanner turns down falls through to the JSON reader, so "[256]" reaches the
      // command as a plain array, while a good list arrives as binary.
      if (auto bytes = read_byte_list(m.value)) {
        args[m.key] = Json::binary(std::move(*bytes));
        continue;
      }
    }
    // One level less than the body's limit, because the value already sits inside the argument
    // object.
    auto value = parse_json(m.value, {.max_depth = kArgsMaxDepth - 1, .reject_duplicates = true});
    if (!value) {
      if (auto key = body_repeated_in(value.error())) return Error(body_repeated_key(command, m.key, *key));
      return Error(body_invalid_args(command));
    }
    args[m.key] = std::move(*value);
  }
  return args;
}

}  // namespace zarvo
