#pragma once
// The player's saved servers: the record, its JSON forms, servers.json's codec
// and the rules every read applies (the maker's former host moved to the
// current one, pinned entries first).
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::servers {

struct Server {
  std::string id;
  std::string name;
  std::string address;   // as the page sent it; readers trim it
  std::string instance;  // "" when none was chosen
  bool pinned = false;
};

// A record from the file or the page: a JSON object whose missing keys read
// as "" or false; a key of another type (null included) makes it invalid.
Result<Server> server_from_json(const Json& value);
// For the file (its keys end up in byte order).
Json server_to_json(const Server& server);
// For a reply: the keys in the record's order.
std::string server_reply_text(const Server& server);
std::string server_list_reply_text(const std::vector<Server>& list);

// Entries whose trimmed address is the former game-server host (any letter
// case, no port) get the current host. True when one changed.
bool move_off_former_host(std::vector<Server>& list);
// Stable: pinned entries first, each group in its order.
void pinned_first(std::vector<Server>& list);

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string new_server_id();

// servers.json: one array of records. A file that is not such an array is
// refused whole (the state file keeps it aside), never read as a shorter list.
struct ServerListCodec {
  static std::vector<Server> fresh() { return {}; }
  static std::string encode(const std::vector<Server>& list);
  static Result<std::vector<Server>> decode(const Json& json);
};

std::string_view trim_blank(std::string_view text);

}  // namespace zarvo::servers
