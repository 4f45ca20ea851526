/*
 * Gives a command call its one answer and turns its JSON arguments into C++ values. A reader's
 * need and may look a key up with find, pass the value to the arg_convert overload for the field's
 * type, and hand any reason text to fail, which adds the key and command. An empty error_ marks
 * the reader as good, so the first failure stops later reads. In the same way a null sink_ marks a
 * Responder as answered or moved from.
 */
#include "commands/invocation.hpp"

#include <fmt/format.h>

#include <limits>

namespace zarvo {

Responder::~Responder() {
  // A moved-from responder has a null sink_, so only the one still holding the sink rejects here.
  if (sink_) reject("the command ended without an answer");
}

void Responder::resolve(const Json& value) { resolve_raw(dump_json(value)); }

void Responder::resolve_raw(std::string json_text) {
  // The sink leaves the member before it runs, so answered() is already true inside it and a
  // second answer does nothing.
  auto sink = std::move(sink_);
  sink_.reset();
  if (sink && *sink) (*sink)(true, std::move(json_text));
}

void Responder::reject(std::string_view text) {
  auto sink = std::move(sink_);
  sink_.reset();
  if (sink && *sink) (*sink)(false, dump_json(Json(std::string(text))));
}

// When answered already, the early return lets hold go with the parameter. Otherwise the sink is
// wrapped, so a rejection from the destructor releases the hold too.
void Responder::hold_until_answered(std::shared_ptr<void> hold) {
  if (!sink_) return;
  auto inner = std::move(sink_);
  sink_ = std::make_shared<Sink>([inner = std::move(inner), hold = std::move(hold)](bool ok, std::string json) mutable {
    // Whoever reacts to the answer (a move right after a copy) finds the turn free.
    hold.reset();
    if (inner && *inner) (*inner)(ok, std::move(json));
  });
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Arguments that are not an object read as if the key were missing. The pointer leads into args_.
const Json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// For key id of command open the full text is "invalid args `id` for command `open`: command open
// missing required key id".
void ArgReader::missing(std::string_view key) {
  fail(key, fmt::format("command {} missing required key {}", command_, key));
}

void ArgReader::fail(std::string_view key, std::string_view reason) {
  if (error_.empty()) error_ = arg_error(command_, key, reason);
}

std::optional<std::string> ArgReader::error() const {
  if (error_.empty()) return std::nullopt;
  return error_;
}

void ArgReader::may(std::string_view key, Json& out) {
  if (failed()) return;
  const Json* v = find(key);
  // An absent key and an explicit null both give null, so the field cannot tell them apart.
  out = v ? *v : Json();
}

namespace {
constexpr std::string_view kNulInPath = "invalid value: a path with a NUL character, expected a path";
}  // namespace

void ArgReader::path(std::string_view key, const std::string& value) {
  if (!failed() && value.find('\0') != std::string::npos) fail(key, kNulInPath);
}

void ArgReader::path(std::string_view key, const std::optional<std::string>& value) {
  if (value) path(key, *value);
}

void ArgReader::path(std::string_view key, const std::vector<std::string>& value) {
  for (const std::string& v : value) path(key, v);
}

std::string arg_type_error(const Json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), what);
}

namespace {

// The unsigned test comes first because is_number_integer is also true for unsigned values. With I
// = int32_t, 3000000000 exceeds 2147483647 and is refused; 1.0 is a float and gets the type error.
template <class I>
std::optional<std::string> to_int(const Json& v, I& out, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    out = static_cast<I>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign is tested before the cast, which would turn -1 into a huge positive number.
      if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return fmt::format("invalid value: integer `{}`, expected {}", n, name);
      out = static_cast<I>(n);
      return std::nullopt;
    } else {
      if (n < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          n > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return fmt::format("invalid value: integer `{}`, expected {}", n, name);
      out = static_cast<I>(n);
      return std::nullopt;
    }
  }
  return arg_type_error(v, name);
}
}  // namespace

std::optional<std::string> arg_convert(const Json& v, std::string& out) {
  if (!v.is_string()) return arg_type_error(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, bool& out) {
  if (!v.is_boolean()) return arg_type_error(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, int64_t& out) { return to_int(v, out, "i64"); }
std::optional<std::string> arg_convert(const Json& v, uint64_t& out) { return to_int(v, out, "u64"); }
std::optional<std::string> arg_convert(const Json& v, int32_t& out) { return to_int(v, out, "i32"); }
std::optional<std::string> arg_convert(const Json& v, uint32_t& out) { return to_int(v, out, "u32"); }
std::optional<std::string> arg_convert(const Json& v, double& out) {
  if (!v.is_number()) return arg_type_error(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, std::vector<uint8_t>& out) {
  // The body reader hands a well-formed byte list over as one binary value.
  if (v.is_binary()) {
    out.assign(v.get_binary().begin(), v.get_binary().end());
    return std::nullopt;
  }
  if (!v.is_array()) return arg_type_error(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    uint32_t b = 0;
    // Reading through 32 bits lets to_int refuse -1, while 300 fits there and is caught by the
    // next check.
    if (auto r = to_int(e, b, "u8")) return r;
    if (b > 255) return fmt::format("invalid value: integer `{}`, expected u8", b);
    out.push_back(static_cast<uint8_t>(b));
  }
  return std::nullopt;
}

}  // namespace zarvo
