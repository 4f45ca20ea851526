#pragma once
// One call of a command from the page: its name, its arguments and the means of
// answering it exactly once.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zarvo {

// Takes exactly one answer: success with a JSON text, or failure with an error
// text. A responder dropped without an answer fails the call rather than
// leaving the page waiting forever.
class Responder {
 public:
  // ok: json is the encoded value. !ok: json is the error text encoded as a JSON string.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Responder(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const Json& value);
  void resolve_raw(std::string json_text);
  void reject(std::string_view text);
  bool answered() const { return !sink_; }

 private:
  std::shared_ptr<Sink> sink_;
};

struct Invocation {
  std::string name;
  Json args = Json::object();
  std::string window = "main";
  Responder responder{[](bool, std::string) {}};
};

// Decodes a command's arguments in order; the first failure is kept, later
// reads return empty values, and reject_if_failed answers the argument error.
class Args {
 public:
  explicit Args(const Invocation& inv) : inv_(inv) {}

  template <class T>
  T req(std::string_view key) {
    if (failed()) return T{};
    const Json* v = find(key);
    if (!v || v->is_null()) {
      if (!v) {
        fail(key, "command " + inv_.name + " missing required key " + std::string(key));
        return T{};
      }
    }
    return convert<T>(key, *v);
  }

  template <class T>
  std::optional<T> opt(std::string_view key) {
    if (failed()) return std::nullopt;
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }

  // A string that becomes a file name or path. A NUL byte is refused: the
  // system would cut the name there ("key\u0000.png" would write "key").
  std::string req_path(std::string_view key);
  std::optional<std::string> opt_path(std::string_view key);

  // The raw value of a key (null when absent).
  const Json& raw(std::string_view key) const;

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Answers the argument error when there is one; true when it did.
  bool reject_if_failed(Invocation& inv);

 private:
  const Json* find(std::string_view key) const;
  void fail(std::string_view key, std::string reason);

  template <class T>
  T convert(std::string_view key, const Json& v);

  const Invocation& inv_;
  std::string error_;
};

// Conversions by type; each returns the reason text on failure.
std::optional<std::string> arg_convert(const Json& v, std::string& out);
std::optional<std::string> arg_convert(const Json& v, bool& out);
std::optional<std::string> arg_convert(const Json& v, int64_t& out);
std::optional<std::string> arg_convert(const Json& v, uint64_t& out);
std::optional<std::string> arg_convert(const Json& v, int32_t& out);
std::optional<std::string> arg_convert(const Json& v, uint32_t& out);
std::optional<std::string> arg_convert(const Json& v, double& out);
std::optional<std::string> arg_convert(const Json& v, Json& out);
std::optional<std::string> arg_convert(const Json& v, std::vector<std::string>& out);
std::optional<std::string> arg_convert(const Json& v, std::vector<uint8_t>& out);

template <class T>
T Args::convert(std::string_view key, const Json& v) {
  T out{};
  if (auto reason = arg_convert(v, out)) {
    fail(key, *reason);
    return T{};
  }
  return out;
}

}  // namespace zarvo
