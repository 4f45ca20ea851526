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
  // Keeps hold until the answer, and drops it just before the caller gets the
  // answer (or at once when answered already).
  void hold_until_answered(std::shared_ptr<void> hold);

 private:
  std::shared_ptr<Sink> sink_;
};

struct Invocation {
  std::string name;
  Json args = Json::object();
  std::string window = "main";
  Responder responder{[](bool, std::string) {}};
};

// The argument error a call is answered with: the key, the command's name and
// the reason ("command x missing required key y", "invalid type: ...").
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);

// Decodes inv's arguments into A, the struct the contract generates for the
// command (contract/args/<subsystem>.hpp). When they do not decode, answers
// the call with the argument error and gives nothing: the body must not run.
template <class A>
std::optional<A> decode_args(Invocation& inv) {
  std::optional<A> out(std::in_place);
  if (auto error = A::read(inv.args, *out)) {
    inv.responder.reject(*error);
    return std::nullopt;
  }
  return out;
}

// Conversions by type; each returns the reason text on failure.
std::optional<std::string> arg_convert(const Json& v, std::string& out);
std::optional<std::string> arg_convert(const Json& v, bool& out);
std::optional<std::string> arg_convert(const Json& v, int64_t& out);
std::optional<std::string> arg_convert(const Json& v, uint64_t& out);
std::optional<std::string> arg_convert(const Json& v, int32_t& out);
std::optional<std::string> arg_convert(const Json& v, uint32_t& out);
std::optional<std::string> arg_convert(const Json& v, double& out);
std::optional<std::string> arg_convert(const Json& v, Json& out);
std::optional<std::string> arg_convert(const Json& v, std::vector<uint8_t>& out);
// "invalid type: <what v is>, expected <what>"
std::string arg_type_error(const Json& v, std::string_view what);

template <class T>
std::optional<std::string> arg_convert(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return arg_type_error(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const Json& e : v) {
    T item{};
    if (auto reason = arg_convert(e, item)) return reason;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// Reads one command's arguments in the contract's order, for the readers the
// contract generates. The first failure is kept; later reads leave their
// fields alone.
class ArgReader {
 public:
  ArgReader(const Json& args, std::string_view command) : args_(args), command_(command) {}

  // A key the call must send. Null fails unless the field takes any JSON value.
  template <class T>
  void need(std::string_view key, T& out) {
    if (failed()) return;
    const Json* v = find(key);
    if (!v) return missing(key);
    convert(key, *v, out);
  }

  // A key the call must send, whose null reads as nothing.
  template <class T>
  void need(std::string_view key, std::optional<T>& out) {
    if (failed()) return;
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_null()) convert(key, *v, out.emplace());
  }

  // A key the call may leave out: missing and null read as nothing.
  template <class T>
  void may(std::string_view key, std::optional<T>& out) {
    if (failed()) return;
    const Json* v = find(key);
    if (v && !v->is_null()) convert(key, *v, out.emplace());
  }
  void may(std::string_view key, Json& out);

  // A string that becomes a file name or path. A NUL byte is refused: the
  // system would cut the name there ("key\u0000.png" would write "key").
  void path(std::string_view key, const std::string& value);
  void path(std::string_view key, const std::optional<std::string>& value);
  void path(std::string_view key, const std::vector<std::string>& value);

  bool failed() const { return !error_.empty(); }
  // The argument error, or nothing when every read so far decoded.
  std::optional<std::string> error() const;

 private:
  const Json* find(std::string_view key) const;
  void missing(std::string_view key);
  void fail(std::string_view key, std::string_view reason);

  template <class T>
  void convert(std::string_view key, const Json& v, T& out) {
    if (auto reason = arg_convert(v, out)) fail(key, *reason);
  }

  const Json& args_;
  std::string_view command_;
  std::string error_;
};

}  // namespace zarvo
