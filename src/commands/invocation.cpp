#include "commands/invocation.hpp"

#include <fmt/format.h>

#include <limits>

namespace zarvo {

Responder::~Responder() {
  if (sink_) reject("the command ended without an answer");
}

void Responder::resolve(const Json& value) { resolve_raw(dump_json(value)); }

void Responder::resolve_raw(std::string json_text) {
  auto sink = std::move(sink_);
  sink_.reset();
  if (sink && *sink) (*sink)(true, std::move(json_text));
}

void Responder::reject(std::string_view text) {
  auto sink = std::move(sink_);
  sink_.reset();
  if (sink && *sink) (*sink)(false, dump_json(Json(std::string(text))));
}

const Json* Args::find(std::string_view key) const {
  if (!inv_.args.is_object()) return nullptr;
  auto it = inv_.args.find(key);
  return it == inv_.args.end() ? nullptr : &*it;
}

const Json& Args::raw(std::string_view key) const {
  static const Json null_value;
  const Json* v = find(key);
  return v ? *v : null_value;
}

void Args::fail(std::string_view key, std::string reason) {
  if (!error_.empty()) return;
  error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.name, reason);
}

namespace {
constexpr std::string_view kNulInPath = "invalid value: a path with a NUL character, expected a path";
}  // namespace

std::string Args::req_path(std::string_view key) {
  auto s = req<std::string>(key);
  if (failed()) return {};
  if (s.find('\0') != std::string::npos) {
    fail(key, std::string(kNulInPath));
    return {};
  }
  return s;
}

std::optional<std::string> Args::opt_path(std::string_view key) {
  auto s = opt<std::string>(key);
  if (failed() || !s) return std::nullopt;
  if (s->find('\0') != std::string::npos) {
    fail(key, std::string(kNulInPath));
    return std::nullopt;
  }
  return s;
}

bool Args::reject_if_failed(Invocation& inv) {
  if (error_.empty()) return false;
  inv.responder.reject(error_);
  return true;
}

namespace {
std::string expected(const Json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), what);
}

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
  return expected(v, name);
}
}  // namespace

std::optional<std::string> arg_convert(const Json& v, std::string& out) {
  if (!v.is_string()) return expected(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, bool& out) {
  if (!v.is_boolean()) return expected(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, int64_t& out) { return to_int(v, out, "i64"); }
std::optional<std::string> arg_convert(const Json& v, uint64_t& out) { return to_int(v, out, "u64"); }
std::optional<std::string> arg_convert(const Json& v, int32_t& out) { return to_int(v, out, "i32"); }
std::optional<std::string> arg_convert(const Json& v, uint32_t& out) { return to_int(v, out, "u32"); }
std::optional<std::string> arg_convert(const Json& v, double& out) {
  if (!v.is_number()) return expected(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return expected(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return expected(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return std::nullopt;
}
std::optional<std::string> arg_convert(const Json& v, std::vector<uint8_t>& out) {
  if (!v.is_array()) return expected(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    uint32_t b = 0;
    if (auto r = to_int(e, b, "u8")) return r;
    if (b > 255) return fmt::format("invalid value: integer `{}`, expected u8", b);
    out.push_back(static_cast<uint8_t>(b));
  }
  return std::nullopt;
}

}  // namespace zarvo
