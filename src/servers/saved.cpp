/*
 * Converts saved-server records to and from JSON and applies the list rules. Records from the page
 * and from the file share server_from_json, which ServerListCodec::decode runs on each array
 * element until one fails. Output has two forms: the codec writes the file through server_to_json,
 * while replies go through reply_json, which fixes the key order. move_off_former_host and
 * pinned_first edit the list they are given in place, so saving the result is up to their caller.
 */
#include "servers/saved.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/game_hosts.hpp"

namespace zarvo::servers {

namespace {

// Folds only A to Z and compares other bytes exactly, so the locale plays no part. The length
// check comes first because the loop indexes b with a's length.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. Text of blanks alone gives an
// empty view.
std::string_view trim_blank(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

Result<Server> server_from_json(const Json& value) {
  if (!value.is_object()) return Error(fmt::format("a server must be an object, not {}", describe_json_value(value)));
  Server s;
  auto text = [&](const char* key, std::string& out) -> Status {
    const Json* v = json_find(value, key);
    if (!v) return {};
    if (!v->is_string()) return Error(fmt::format("server key `{}`: expected a string, not {}", key, describe_json_value(*v)));
    out = v->get<std::string>();
    return {};
  };
  // The pointers lead into s, so text() fills the record directly. A missing key leaves its field
  // at the default.
  for (auto [key, field] : std::array<std::pair<const char*, std::string*>, 4>{
           {{"id", &s.id}, {"name", &s.name}, {"address", &s.address}, {"instance", &s.instance}}}) {
    if (Status st = text(key, *field); !st) return std::move(st).error();
  }
  if (const Json* v = json_find(value, "pinned")) {
    if (!v->is_boolean()) return Error(fmt::format("server key `pinned`: expected a boolean, not {}", describe_json_value(*v)));
    s.pinned = v->get<bool>();
  }
  return s;
}

Json server_to_json(const Server& s) {
  return Json{{"id", s.id}, {"name", s.name}, {"address", s.address}, {"instance", s.instance}, {"pinned", s.pinned}};
}

namespace {
nlohmann::ordered_json reply_json(const Server& s) {
  nlohmann::ordered_json o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["address"] = s.address;
  o["instance"] = s.instance;
  o["pinned"] = s.pinned;
  return o;
}
// Texts the page sent may hold broken UTF-8 only if a file did; replaced, never thrown.
constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
}  // namespace

std::string server_reply_text(const Server& s) { return reply_json(s).dump(-1, ' ', false, kReplace); }

std::string server_list_reply_text(const std::vector<Server>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Server& s : list) arr.push_back(reply_json(s));
  return arr.dump(-1, ' ', false, kReplace);
}

bool move_off_former_host(std::vector<Server>& list) {
  bool changed = false;
  for (Server& s : list) {
    // Only the comparison is trimmed. An address with a port differs in length and stays as it is.
    if (ascii_iequal(trim_blank(s.address), kFormerGameServerHost)) {
      s.address = std::string(kGameServerHost);
      changed = true;
    }
  }
  return changed;
}

void pinned_first(std::vector<Server>& list) {
  // With B and D pinned, the list A, B, C, D becomes B, D, A, C.
  std::stable_partition(list.begin(), list.end(), [](const Server& s) { return s.pinned; });
}

std::string new_server_id() {
  std::array<unsigned char, 16> b{};
  // Going on without random bytes would give the same id each time, since b starts as zeros.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes for a server id");
  // The high half of this byte is the UUID version: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits are the variant and become binary 10: 0xff turns into 0xbf, so this group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give hex groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string ServerListCodec::encode(const std::vector<Server>& list) {
  Json arr = Json::array();
  for (const Server& s : list) arr.push_back(server_to_json(s));
  return dump_json(arr, 2);
}

Result<std::vector<Server>> ServerListCodec::decode(const Json& json) {
  if (!json.is_array()) return Error(fmt::format("servers.json: expected an array, not {}", describe_json_value(json)));
  std::vector<Server> out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    auto s = server_from_json(json[i]);
    // Entries count from 1 in the message, so index 0 reads as entry 1.
    if (!s) return std::move(s).error().context(fmt::format("servers.json: entry {}", i + 1));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace zarvo::servers
