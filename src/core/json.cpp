/*
 * Turns text into a Json tree through a streaming parser, then offers lookups on such trees and
 * writes them back as text. StrictBuilder receives the parser's events and hangs each value under
 * the container opened last; a handler that returns false ends the parse, and parse_json turns the
 * stored message into the Error. The getters all rest on json_find, so a wrong type or a missing
 * key travels through them as absence, not as a failure. describe_json_value and write_json_file
 * both go through dump_json and share its handling of bad UTF-8.
 */
#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/fs.hpp"

namespace zarvo {

namespace {

// A DOM builder on nlohmann's SAX interface, so that depth and duplicate keys
// are checked while reading rather than after the damage is done.
class StrictBuilder {
 public:
  explicit StrictBuilder(const JsonReadOptions& opts) : opts_(opts) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  // Only the parsed number is kept, not its source text: 1.10 is written back as 1.1.
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // A key event comes only inside an object, so the stack is not empty and its top is that
    // object. Depth counts from 1: with duplicates_max_depth 1, a key repeated in an inner object
    // passes, as the stack size there is at least 2.
    Json* obj = stack_.back();
    if (opts_.reject_duplicates && static_cast<int>(stack_.size()) <= opts_.duplicates_max_depth &&
        obj->contains(k)) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    // One slot is enough: put or open uses the key before a nested object can bring keys of its
    // own.
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  bool put(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Json* top = stack_.back();
    if (top->is_object()) {
      (*top)[pending_key_] = std::move(v);
    } else {
      top->push_back(std::move(v));
    }
    return true;
  }

  bool open(Json&& container) {
    // The size is that before the push, so max_depth 2 accepts [[1]] and refuses the third bracket
    // of [[[1]]]. Scalars don't count.
    if (static_cast<int>(stack_.size()) >= opts_.max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (stack_.empty()) {
      root = std::move(container);
      stack_.push_back(&root);
      return true;
    }
    Json* top = stack_.back();
    Json* child;
    if (top->is_object()) {
      child = &((*top)[pending_key_] = std::move(container));
    } else {
      top->push_back(std::move(container));
      child = &top->back();
    }
    // The pointer holds while the child is open: its parent array gets no push_back, and so can't
    // reallocate, until close has popped the child.
    stack_.push_back(child);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonReadOptions opts_;
  std::vector<Json*> stack_;
  std::string pending_key_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonReadOptions& opts) {
  StrictBuilder builder(opts);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
  if (!ok) return Error(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
  return std::move(builder.root);
}

Result<Json> read_json_file(const std::filesystem::path& path, const JsonReadOptions& opts) {
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path_to_utf8(path));
  return parse_json(*text, opts);
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    // std::to_string would show 0.5 as 0.500000; the dump gives 0.5.
    case Json::value_t::number_float: return "floating point `" + dump_json(v) + "`";
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The pointer leads into obj and is good only as long as that document lives and the member stays
// in it.
const Json* json_find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& json_member(const Json& obj, std::string_view key) {
  // Static because a reference is returned. Null is not an object either, so chained lookups
  // through a missing member end in null again.
  static const Json kNull;
  const Json* v = json_find(obj, key);
  return v ? *v : kNull;
}

const std::string* json_text_ptr(const Json& obj, std::string_view key) {
  const Json* v = json_find(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string json_text(const Json& obj, std::string_view key) {
  const std::string* s = json_text_ptr(obj, key);
  return s ? *s : std::string();
}

// Unlike json_text, this tells an empty string from an absent one.
std::optional<std::string> json_opt_text(const Json& obj, std::string_view key) {
  const std::string* s = json_text_ptr(obj, key);
  if (!s) return std::nullopt;
  return *s;
}

bool json_has_text(const Json& obj, std::string_view key) { return json_text_ptr(obj, key) != nullptr; }

std::optional<uint64_t> json_opt_u64(const Json& obj, std::string_view key) {
  const Json* v = json_find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Parsed non-negative integers are unsigned already; a value built in code from a signed int is
  // not, and is accepted here. 5.0 is a float and counts as absent.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

bool json_flag(const Json& obj, std::string_view key) {
  const Json* v = json_find(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

Status write_json_file(const std::filesystem::path& path, const Json& value, int indent,
                       unsigned mode) {
  return write_file_atomic(path, dump_json(value, indent), mode);
}

}  // namespace zarvo
