/*
 * Builds a table from release version to update name and picture addresses and serves it as JSON
 * text to the version_art command. build() fetches three documents one after another,
 * build_art_map() merges them with the built-in table, and encode_art_map() writes the result.
 * ArtModule keeps the first map that is not empty. Callers that arrive while a build runs share
 * its answer through a Flight, and a Landing hands that answer out however the leader's coroutine
 * ends. The kept map, the current flight and its waiter count are guarded by the module's mutex.
 */
#include "art/art.hpp"

#include <glib.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "core/endpoints.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "minecraft/tasks.hpp"
#include "net/http.hpp"

namespace zarvo::art {

namespace {

// RE2's \w and \b know only ASCII; update names are matched as Unicode words.
#define ZV_WORD "\\p{L}\\p{M}\\p{N}\\p{Pc}"

// Compiled on first use and kept for the process. The order matters, because headline_name() takes
// the first pattern that matches.
const std::vector<std::unique_ptr<RE2>>& headline_patterns() {
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    std::vector<std::unique_ptr<RE2>> v;
    // Anchored at the start, with a lazy name that stops at the first listed verb: "Today Chaos
    // Cubed has landed" gives "Chaos Cubed".
    v.push_back(std::make_unique<RE2>(
        "^(?:Today )?([A-Z][" ZV_WORD "' ]+?) (?:is out now|has landed|charges into|is here|arrives)"));
    v.push_back(std::make_unique<RE2>("has entered (The [A-Z][" ZV_WORD " ]+?)[!.]"));
    // A name may hold capitalised words and a few small joining words, so "the Mounts of Mayhem
    // drop" gives "Mounts of Mayhem". RE2 has no lookahead, so the end of the word is checked by
    // matching the end of the text or one non-word character.
    v.push_back(std::make_unique<RE2>("(?:the|our) ([A-Z][" ZV_WORD "']*(?: (?:[A-Z][" ZV_WORD
                                      "']*|of|the|to|and))*) (?:game )?(?:drop|[Uu]pdate)(?:$|[^" ZV_WORD "])"));
    return v;
  }();
  return patterns;
}

std::string to_lower(const std::string& s) {
  // GLib returns a newly allocated string, whose byte length may differ from the input; it is
  // copied and then released with g_free.
  gchar* low = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = low ? low : s;
  g_free(low);
  return out;
}

struct ReleaseNote {
  std::string version, short_text, image;
};
struct NewsItem {
  std::string title_lower, image;
};

// The keys must be in lower case, because build_art_map() looks them up with a lower-cased
// headline name.
const std::pair<const char*, const char*> kBuiltinArt[] = {
    {"wilderness bound", "wilderness-bound.jpg"}, {"chaos cubed", "chaos-cubed.jpg"},
    {"tiny takeover", "tiny-takeover.jpg"},       {"mounts of mayhem", "mounts-of-mayhem.jpg"},
    {"the copper age", "copper-age.jpg"},
};

// A full https address is kept as it is; anything else counts as a file below art_base, which must
// already end in a slash. A value shorter than eight characters just compares unequal.
std::string picture_address(const std::string& value, const std::string& art_base) {
  if (value.compare(0, 8, "https://") == 0) return value;
  return art_base + value;
}

using Shared = std::shared_ptr<const Result<std::string>>;

// The trailing slashes go because callers append text directly, such as "/v2/news.json".
std::string content_base(const Endpoints& endpoints) {
  std::string base = endpoints.at("mojang.launcher_content");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string art_base(const Endpoints& endpoints) {
  std::string base = endpoints.at("zarvo.art");
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

}  // namespace

std::string headline_name(const std::string& short_text) {
  for (const auto& re : headline_patterns()) {
    std::string name;
    if (RE2::PartialMatch(short_text, *re, &name)) return name;
  }
  return {};
}

// For "1.21.4" the second dot is at offset 4, so the first four characters remain. "1.21" has one
// dot and comes back whole, so an update and its hotfix compare equal.
std::string split_version(const std::string& version) {
  size_t first = version.find('.');
  if (first == std::string::npos) return version;
  size_t second = version.find('.', first + 1);
  return second == std::string::npos ? version : version.substr(0, second);
}

// Collects the lookup data first, then walks the releases while carrying the last named update
// along, so that a hotfix can borrow its record. An art_list that is not an object leaves just the
// built-in table.
ArtMap build_art_map(const Json& patch_notes, const Json& news, const Json& art_list,
                     const std::string& content_base, const std::string& art_base) {
  std::map<std::string, std::string> known;
  // The built-in entries go in first, so an art-list entry with the same lower-cased name replaces
  // them.
  for (const auto& [name, file] : kBuiltinArt) known[name] = picture_address(file, art_base);
  if (art_list.is_object()) {
    for (const auto& [name, value] : art_list.items())
      if (value.is_string()) known[to_lower(name)] = picture_address(value.get<std::string>(), art_base);
  }

  std::vector<NewsItem> news_items;
  if (const Json* entries = json_find(news, "entries"); entries && entries->is_array()) {
    for (const Json& e : *entries) {
      const std::string* title = json_text_ptr(e, "title");
      const Json* img = json_find(e, "newsPageImage");
      const std::string* url = img ? json_text_ptr(*img, "url") : nullptr;
      if (title && url) news_items.push_back({to_lower(*title), *url});
    }
  }

  std::vector<ReleaseNote> notes;
  if (const Json* entries = json_find(patch_notes, "entries"); entries && entries->is_array()) {
    for (const Json& e : *entries) {
      const std::string* type = json_text_ptr(e, "type");
      const std::string* version = json_text_ptr(e, "version");
      const Json* img = json_find(e, "image");
      const std::string* url = img ? json_text_ptr(*img, "url") : nullptr;
      // A release without a version or picture is dropped, while one without a short text stays
      // and gets a plain record with no name.
      if (!type || *type != "release" || !version || !url) continue;
      const std::string* short_text = json_text_ptr(e, "shortText");
      notes.push_back({*version, short_text ? *short_text : std::string(), *url});
    }
  }
  // A hotfix looks back at `previous`, so the walk goes from the feed's last entry to its first,
  // and a hotfix borrows from an entry placed after it in the feed.
  std::reverse(notes.begin(), notes.end());

  ArtMap result;
  std::optional<std::pair<std::string, VersionArt>> previous;
  for (const ReleaseNote& note : notes) {
    VersionArt plain{"", content_base + note.image, std::nullopt, std::nullopt};
    VersionArt art = plain;
    if (to_lower(note.short_text).find("hotfix") != std::string::npos) {
      // The whole record is borrowed, picture included: a hotfix "1.21.5" after a named "1.21.4"
      // shares "1.21" and takes its art. With another prefix it keeps the plain record.
      if (previous && split_version(previous->first) == split_version(note.version)) art = previous->second;
    } else {
      std::string name = headline_name(note.short_text);
      // Rejects names under four bytes and those that start with the game's own name, which would
      // not tell one update from another.
      if (name.size() >= 4 && name.rfind("Minecraft", 0) != 0) {
        const std::string lname = to_lower(name);
        art.name = name;
        // The first news item whose title contains the name wins; the title-art lookup below needs
        // an exact match instead.
        for (const NewsItem& n : news_items) {
          if (n.title_lower.find(lname) != std::string::npos) {
            art.wide = content_base + n.image;
            break;
          }
        }
        if (auto it = known.find(lname); it != known.end()) art.hd = it->second;
      }
    }
    result[note.version] = art;
    // Unnamed releases do not replace `previous`, so one that stands between an update and its
    // hotfix does not break the link.
    if (!art.name.empty()) previous = std::make_pair(note.version, art);
  }
  return result;
}

std::string encode_art_map(const ArtMap& map) {
  // Written by hand to keep each record's keys in their documented order.
  auto opt = [](const std::optional<std::string>& v) { return v ? dump_json(Json(*v)) : std::string("null"); };
  std::string out = "{";
  bool first = true;
  for (const auto& [version, art] : map) {
    if (!first) out += ',';
    first = false;
    out += dump_json(Json(version));
    out += ":{\"name\":" + dump_json(Json(art.name)) + ",\"image\":" + dump_json(Json(art.image)) +
           ",\"wide\":" + opt(art.wide) + ",\"hd\":" + opt(art.hd) + "}";
  }
  out += "}";
  return out;
}

namespace {

// Only the patch notes are required: their failure ends the build, while a failed news or art-list
// request is passed on as null.
rt::Task<Result<ArtMap>> build(net::HttpClient& http, const Endpoints& endpoints) {
  const std::string base = content_base(endpoints);
  // Named arguments only: g++ 12 can destroy a temporary argument of a
  // coroutine twice.
  std::string notes_url = base + "/v2/javaPatchNotes.json";
  auto notes = co_await net::get_json(http, notes_url);
  if (!notes) co_return std::move(notes).error();
  std::string news_url = base + "/v2/news.json";
  auto news = co_await net::get_json(http, news_url);
  const std::string abase = art_base(endpoints);
  std::string list_url = abase + "art.json";
  auto list = co_await net::get_json(http, list_url);
  co_return build_art_map(*notes, news ? *news : Json(), list ? *list : Json(), base, abase);
}

}  // namespace

// One build in progress: the callers that arrive meanwhile wait for its answer
// on the channel instead of holding a lock across its requests.
struct ArtModule::Flight {
  // Both the channel's capacity and the limit on waiters, so land() finds room for one message per
  // waiter even if none has begun to receive.
  static constexpr size_t kMaxWaiters = 4096;
  Flight() : answers(rt::workers().get_executor(), kMaxWaiters) {}
  rt::asio::experimental::concurrent_channel<void(boost::system::error_code, Shared)> answers;
  size_t waiters = 0;  // guarded by the module's mutex
};

// Hands the leader's answer to everyone who waited for it, also when the
// leader ends by an exception (its task canceled).
class ArtModule::Landing {
 public:
  Landing(ArtModule& module, std::shared_ptr<Flight> flight) : module_(module), flight_(std::move(flight)) {}
  // Runs the canceled answer only if land() was not reached, so the waiters are not answered
  // twice.
  ~Landing() {
    if (!landed_) {
      Error canceled("canceled");
      canceled.canceled = true;
      land(std::make_shared<const Result<std::string>>(std::move(canceled)), std::nullopt);
    }
  }
  // Keeping the map, detaching the flight and reading the waiter count form one locked step: a
  // later caller finds the map or starts a flight, and nobody joins after the count is taken. The
  // sends follow once the mutex is free.
  void land(Shared answer, std::optional<ArtMap> map) {
    landed_ = true;
    size_t waiters = 0;
    {
      std::lock_guard lock(module_.mutex_);
      // Two flights can overlap when the first is full, and then the first map stored stays. An
      // empty map counts as nothing kept, so the next call builds again.
      if (map && module_.map_.empty()) module_.map_ = std::move(*map);
      if (module_.flight_ == flight_) module_.flight_.reset();
      waiters = flight_->waiters;
    }
    for (size_t i = 0; i < waiters; ++i) flight_->answers.try_send(boost::system::error_code(), answer);
  }

 private:
  ArtModule& module_;
  std::shared_ptr<Flight> flight_;
  bool landed_ = false;
};

std::shared_ptr<ArtModule> ArtModule::create(net::HttpClient& http, Endpoints endpoints) {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<ArtModule>(new ArtModule(http, std::move(endpoints)));
}

rt::Task<Result<std::string>> ArtModule::version_art() {
  std::shared_ptr<Flight> flight;
  bool lead = false;
  {
    std::lock_guard lock(mutex_);
    if (!map_.empty()) co_return encode_art_map(map_);
    // A caller who finds the flight full replaces it and leads a build of its own. Raising the
    // count under the mutex is what reserves an answer for a waiter.
    if (flight_ && flight_->waiters < Flight::kMaxWaiters) {
      flight = flight_;
      ++flight->waiters;
    } else {
      flight = std::make_shared<Flight>();
      flight_ = flight;
      lead = true;
    }
  }
  if (!lead) {
    auto [ec, answer] = co_await flight->answers.async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
    if (ec || !answer) co_return Error("canceled");
    co_return *answer;
  }
  // Must exist before the first suspension, so that a cancellation during the requests still
  // answers the waiters.
  Landing landing(*this, flight);
  auto built = co_await build(http_, endpoints_);
  if (!built) {
    Result<std::string> failed = built.error();
    landing.land(std::make_shared<const Result<std::string>>(failed), std::nullopt);
    co_return failed;
  }
  std::string text = encode_art_map(*built);
  landing.land(std::make_shared<const Result<std::string>>(text), std::move(*built));
  co_return text;
}

void ArtModule::register_commands(Dispatcher& d) {
  // The handler's copy of the shared pointer keeps the module alive while the handler exists. This
  // needs a module already owned by a shared_ptr, as create() provides.
  auto self = shared_from_this();
  d.add("version_art", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto r = co_await self->version_art();
          if (!r) {
            inv.responder.reject(error_to_text(r.error()));
            co_return;
          }
          inv.responder.resolve_raw(std::move(*r));
        }));
}

}  // namespace zarvo::art
