// A page call's body as the shell reads it (parse_json with the default
// options), then the contract's argument reader asked for every type under the
// keys the body has and a few it may lack, alone and through decode_args.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/invocation.hpp"
#include "core/json.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view key) {
  std::fprintf(stderr, "fuzz_args: %s (key `%.*s`)\n", what, static_cast<int>(key.size()), key.data());
  std::abort();
}

// A successful decode must hold the value the page sent.
template <class T>
void check_value(const zarvo::Json& v, const T& out, std::string_view key) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean() || out != v.get<bool>()) fail("boolean changed", key);
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) fail("an integer decoded from a non-integer", key);
    if (v.is_number_unsigned() ? !std::cmp_equal(out, v.get<uint64_t>()) : !std::cmp_equal(out, v.get<int64_t>()))
      fail("integer changed", key);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number() || out != v.get<double>()) fail("number changed", key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (out != v.get<std::string>()) fail("string changed", key);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (out.size() != v.size()) fail("byte list changed length", key);
    for (size_t i = 0; i < out.size(); ++i)
      if (v[i].get<uint64_t>() != out[i]) fail("byte changed", key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (out.size() != v.size()) fail("string list changed length", key);
  }
}

// A command whose one argument is `key`, required or optional, as the contract
// generator writes its readers. The key lives for one decode at a time.
template <class T, bool Required>
struct OneArgument {
  static inline std::string key;
  static inline std::string command;
  std::conditional_t<Required, T, std::optional<T>> value{};
  static std::optional<std::string> read(const zarvo::Json& args, OneArgument& out) {
    zarvo::ArgReader reader(args, command);
    if constexpr (Required)
      reader.need(key, out.value);
    else
      reader.may(key, out.value);
    return reader.error();
  }
};

template <class T>
void decode(const zarvo::Invocation& base, std::string_view key) {
  const zarvo::Json* present = base.args.is_object() && base.args.contains(key) ? &base.args[std::string(key)] : nullptr;
  const std::string named = std::string("`") + std::string(key) + "`";

  // Required: a failure names the key and answers the page with a JSON string
  // that reads back as the same text; the body never sees a value.
  {
    using A = OneArgument<T, true>;
    A::key = std::string(key);
    A::command = base.name;
    std::optional<std::string> answer;  // outlives inv, whose responder may answer on destruction
    zarvo::Invocation inv;
    inv.name = base.name;
    inv.args = base.args;
    inv.responder = zarvo::Responder([&](bool ok, std::string json) {
      if (ok) fail("an argument error answered as success", key);
      answer = std::move(json);
    });
    A direct;
    const std::optional<std::string> error = A::read(base.args, direct);
    if (!present && !error) fail("a missing required key was accepted", key);
    std::optional<A> decoded = zarvo::decode_args<A>(inv);
    if (decoded.has_value() == error.has_value()) fail("decode_args and the reader disagree", key);
    if (error) {
      if (error->find(named) == std::string::npos) fail("the error does not name the key", key);
      if (!answer) fail("no answer reached the page", key);
      auto text = zarvo::parse_json(*answer);
      if (!text || !text->is_string() || text->get<std::string>() != *error)
        fail("the answer is not the error as a JSON string", key);
    } else {
      check_value(*present, decoded->value, key);
    }
  }
  // Optional: absent and null read as nothing, and never fail.
  {
    using A = OneArgument<T, false>;
    A::key = std::string(key);
    A::command = base.name;
    A out;
    const std::optional<std::string> error = A::read(base.args, out);
    if ((!present || present->is_null()) && (out.value || error)) fail("absent optional key was read", key);
    if (error) {
      if (error->find(named) == std::string::npos) fail("the error does not name the key", key);
    } else if (out.value) {
      check_value(*present, *out.value, key);
    }
  }
}

void decode_all(const zarvo::Invocation& inv, std::string_view key) {
  decode<std::string>(inv, key);
  decode<bool>(inv, key);
  decode<int64_t>(inv, key);
  decode<uint64_t>(inv, key);
  decode<int32_t>(inv, key);
  decode<uint32_t>(inv, key);
  decode<double>(inv, key);
  decode<zarvo::Json>(inv, key);
  decode<std::vector<std::string>>(inv, key);
  decode<std::vector<uint8_t>>(inv, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = zarvo::parse_json(body);
  if (!parsed) return 0;

  zarvo::Invocation inv;
  inv.name = "fuzz_command";
  inv.args = std::move(*parsed);

  std::vector<std::string> keys = {"path", "id", "missing"};
  if (inv.args.is_object()) {
    size_t n = 0;
    for (const auto& [k, v] : inv.args.items()) {
      if (n++ == 8) break;
      keys.push_back(k);
    }
  }
  for (const auto& k : keys) decode_all(inv, k);
  return 0;
}
