/*
 * Reads the media players on the session bus through their MPRIS interfaces and sends them
 * playback commands, for the page's media_state and media_command. Each handler moves its work to
 * a blocking thread and runs it inside the module's task scope, where one listing of the bus names
 * is followed by reads of the players and the choice of one. The D-Bus connection is shared by
 * concurrent calls and guarded by a mutex, while the player states belong to a single call and are
 * dropped with it. Shutdown stops the scope before it closes the connection, and after that every
 * request for a connection is refused.
 */
#include "media/media.hpp"

#include <gio/gio.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/desktop.hpp"
#include "core/runtime.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::media {

namespace {

// The trailing dot matters: the bare interface name is not taken for a player, and what follows
// the prefix is the player's own part of the bus name.
constexpr std::string_view kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// The deleters here run only for non-null pointers, as unique_ptr guarantees, so failed GLib calls
// that return null need no special care.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The D-Bus client's own text of a failure, without GDBus's remote-error
// prefix ("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ").
std::string dbus_text(GError* error) {
  // Strips the prefix inside the error itself, so the error must be writable; it stays owned by
  // the caller. A null error still gives a text.
  if (!error) return "unknown D-Bus failure";
  g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "unknown D-Bus failure";
}

// Matches only a call that ran out of its time. Other failures, such as a missing interface, do
// not mark a player as stalled.
bool timed_out(const GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }

// The track of a player, from its "Metadata" map.
struct Track {
  std::string title, artist, album, art_url;
  // In seconds, while D-Bus gives microseconds; 0 means the length is unknown.
  double duration = 0;
  std::optional<std::string> track_id;  // only an object path
};

// What one read of a player found; every field that could not be read keeps
// its default.
struct PlayerState {
  std::string source;
  Track track;
  bool playing = false;
  // In microseconds, as the player reports it. None differs from 0 here, but both the reading and
  // the seeking code later treat none as 0.
  std::optional<int64_t> position;
  bool can_next = false, can_prev = false, can_seek = false;
};

// A null or a value of another type gives an empty string, so callers can pass a failed lookup
// straight in.
std::string string_of(GVariant* v) {
  return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
}

// A property that is missing or has the wrong type counts as false, so a player that does not
// state an ability is shown without it.
bool flag_of(GVariant* v) { return v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v); }

// A list of names: strings, or variants that each hold a string; anything
// else (one plain string, a number in the list) gives "".
std::string artist_of(GVariant* v) {
  // Joins the names with a comma and a space: "A" and "B" give "A, B", and an empty list gives "".
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_ARRAY)) return "";
  std::string out;
  const size_t n = g_variant_n_children(v);
  for (size_t i = 0; i < n; ++i) {
    VariantPtr item(g_variant_get_child_value(v, i));
    // Owns the unwrapped value until the end of the round; without it s would point at a released
    // variant. Only one level of wrapping is opened.
    VariantPtr inner;
    GVariant* s = item.get();
    if (g_variant_is_of_type(s, G_VARIANT_TYPE_VARIANT)) {
      inner.reset(g_variant_get_variant(s));
      s = inner.get();
    }
    if (!g_variant_is_of_type(s, G_VARIANT_TYPE_STRING)) return "";
    if (i > 0) out += ", ";
    out += g_variant_get_string(s, nullptr);
  }
  return out;
}

// Copies the known keys out of the map, so the result does not depend on the variant's lifetime.
// Null or a map of another type gives the defaults.
Track track_of(GVariant* metadata) {
  Track t;
  if (!metadata || !g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT)) return t;
  GVariantIter iter;
  g_variant_iter_init(&iter, metadata);
  const char* key = nullptr;
  GVariant* raw = nullptr;
  // The key is borrowed from the map and must not be freed, but each value comes with a reference
  // of its own, which VariantPtr takes over at once so that no path through the chain leaks it.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
    VariantPtr value(raw);
    std::string_view k(key);
    if (k == "xesam:title") {
      t.title = string_of(value.get());
    } else if (k == "xesam:artist") {
      t.artist = artist_of(value.get());
    } else if (k == "xesam:album") {
      t.album = string_of(value.get());
    } else if (k == "mpris:artUrl") {
      t.art_url = string_of(value.get());
    } else if (k == "mpris:length") {
      // Both signed and unsigned lengths are accepted: 215000000 microseconds become 215.0
      // seconds. Any other type leaves 0.
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT64))
        t.duration = static_cast<double>(g_variant_get_int64(value.get())) / 1000000.0;
      else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT64))
        t.duration = static_cast<double>(g_variant_get_uint64(value.get())) / 1000000.0;
    } else if (k == "mpris:trackid") {
      // A track id sent as a plain string is ignored, because SetPosition is built with an object
      // path argument. Such a player is moved with a relative Seek instead.
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
        t.track_id = g_variant_get_string(value.get(), nullptr);
    }
  }
  return t;
}

// Lowers only ASCII letters for the search and leaves other bytes alone; a name without a match is
// returned unchanged. choose_player compares the source with the same literal, so the two have to
// change together.
std::string display_name(std::string name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  if (lower.find("korvix") != std::string::npos) return "Veltrama";
  return name;
}

// The properties of one interface of a player in one call.
struct Properties {
  VariantPtr all;  // a{sv}, or none when the read failed
  // Set only by a timeout, and tells read_player to skip its second call.
  bool stalled = false;

  // Returns a new reference that the caller must own, or null when the read failed or the name is
  // absent. The value comes already unwrapped from its variant.
  GVariant* get(const char* name) const { return all ? g_variant_lookup_value(all.get(), name, nullptr) : nullptr; }
};

// One GetAll replaces a call for each property. Auto-start is off so that merely looking at a
// player never launches it, and a reply of another shape than (a{sv}) counts as a failure. On
// failure the map stays empty and each lookup gives null.
Properties get_all(GDBusConnection* c, const std::string& name, const char* interface, int timeout_ms) {
  Properties p;
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(c, name.c_str(), kObjectPath, "org.freedesktop.DBus.Properties",
                                               "GetAll", g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"),
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) {
    p.stalled = timed_out(error.get());
    return p;
  }
  p.all.reset(g_variant_get_child_value(reply.get(), 0));
  return p;
}

PlayerState read_player(GDBusConnection* c, const std::string& name, int timeout_ms) {
  PlayerState s;
  // Set first, so that a player without a readable Identity still has a name to show.
  s.source = identity_fallback(name);
  Properties root = get_all(c, name, kRootInterface, timeout_ms);
  VariantPtr identity(root.get("Identity"));
  if (identity && g_variant_is_of_type(identity.get(), G_VARIANT_TYPE_STRING))
    s.source = g_variant_get_string(identity.get(), nullptr);
  s.source = display_name(std::move(s.source));
  // A player that let one call run out is not asked again in this read: its
  // defaults stand, and the read costs one timeout, not several.
  if (root.stalled) return s;
  // Also asked when the first call failed for a reason other than a timeout, since a player may
  // answer for one interface and not the other.
  Properties player = get_all(c, name, kPlayerInterface, timeout_ms);
  VariantPtr metadata(player.get("Metadata"));
  s.track = track_of(metadata.get());
  VariantPtr status(player.get("PlaybackStatus"));
  // Paused, stopped and unreadable all count as not playing.
  s.playing = string_of(status.get()) == "Playing";
  VariantPtr position(player.get("Position"));
  if (position && g_variant_is_of_type(position.get(), G_VARIANT_TYPE_INT64))
    s.position = g_variant_get_int64(position.get());
  VariantPtr next(player.get("CanGoNext")), prev(player.get("CanGoPrevious")), seek(player.get("CanSeek"));
  s.can_next = flag_of(next.get());
  s.can_prev = flag_of(prev.get());
  s.can_seek = flag_of(seek.get());
  return s;
}

// Asks the bus itself, not a player, so a failure here means the whole listing is unknown and is
// returned as an error. The order of the reply is kept and later decides which player is the
// first.
Result<std::vector<std::string>> list_players(GDBusConnection* c, int timeout_ms) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                               G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return Error(dbus_text(error.get())).context(tr("Nelze zjistit přehrávače", "Can't list the media players"));
  std::vector<std::string> names;
  VariantPtr list(g_variant_get_child_value(reply.get(), 0));
  const size_t n = g_variant_n_children(list.get());
  for (size_t i = 0; i < n; ++i) {
    VariantPtr item(g_variant_get_child_value(list.get(), i));
    std::string_view name = g_variant_get_string(item.get(), nullptr);
    // The reply also holds unique names such as ":1.42" and other services; only names with the
    // prefix stay. The view points into item, so the name is copied before item is released.
    if (name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix) names.emplace_back(name);
  }
  return names;
}

// The players of one listing, each read at most once.
class Reads {
 public:
  // Does not own the connection; the caller must keep its reference for as long as this object is
  // used.
  Reads(GDBusConnection* c, int timeout_ms, std::stop_token stop) : c_(c), timeout_ms_(timeout_ms), stop_(stop) {}

  Result<const PlayerState*> of(const std::string& name) {
    auto it = done_.find(name);
    if (it == done_.end()) {
      // A stop is noticed only before a new read. A call already waiting runs to its reply or
      // timeout, and a state read earlier is still handed out.
      if (stop_.stop_requested()) return Error::stopped();
      it = done_.emplace(name, read_player(c_, name, timeout_ms_)).first;
    }
    // Map entries do not move when others are added, so the pointer stays good for the lifetime of
    // this object.
    return &it->second;
  }

 private:
  GDBusConnection* c_;
  int timeout_ms_;
  std::stop_token stop_;
  std::map<std::string, PlayerState> done_;
};

// The preferred player when it is listed, else the first that plays, else
// the first that is the music application, else the first listed.
Result<std::optional<std::string>> choose_player(const std::vector<std::string>& names,
                                                 const std::optional<std::string>& prefer, Reads& reads) {
  // No players is a normal result, not an error; the callers decide what it means.
  if (names.empty()) return std::optional<std::string>();
  // Takes the preferred player without reading it. One that is no longer listed is passed over and
  // the usual order applies.
  if (prefer)
    for (const std::string& n : names)
      if (n == *prefer) return std::optional<std::string>(n);
  // Stops at the first playing one, so players after it may stay unread.
  for (const std::string& n : names) {
    auto s = reads.of(n);
    if (!s) return std::move(s).error();
    if ((*s)->playing) return std::optional<std::string>(n);
  }
  // Reached only after the loop above has read every player, so this pass is served from memory
  // and makes no D-Bus calls.
  for (const std::string& n : names) {
    auto s = reads.of(n);
    if (!s) return std::move(s).error();
    if ((*s)->source == "Veltrama") return std::optional<std::string>(n);
  }
  return std::optional<std::string>(names.front());
}

// A floating args variant is consumed by the call, so callers build it in place and do not release
// it; null means no arguments. Success says only that the player answered without an error.
Status call_player(GDBusConnection* c, const std::string& name, const char* method, GVariant* args, int timeout_ms) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(c, name.c_str(), kObjectPath, kPlayerInterface, method, args, nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply)
    return Error(dbus_text(error.get())).context(tr("Přehrávač příkaz nepřijal", "The player didn't take the command"));
  return {};
}

}  // namespace

// Cuts towards zero: 1.5 gives 1500000. NaN becomes 0, and infinities and huge values end at the
// limits, because casting a double outside the range of int64_t is undefined.
int64_t seconds_to_micros(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double us = std::trunc(seconds * 1000000.0);
  // 2^63 is exactly representable; anything at or past it is out of range.
  if (us >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (us <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

std::string identity_fallback(std::string_view bus_name) {
  while (bus_name.substr(0, kPrefix.size()) == kPrefix) bus_name.remove_prefix(kPrefix.size());
  // Keeps the part up to the next dot: "org.mpris.MediaPlayer2.player1.instance7" gives "player1".
  // With no further dot the whole rest is kept.
  return std::string(bus_name.substr(0, bus_name.find('.')));
}

// The private connection to the session bus. Never GLib's shared one: that
// one ends the whole program when the bus goes away (exit-on-close), and
// anything else in the process may hold or close it. A connection that closed
// (the bus restarted) is replaced at the next call.
class MediaModule::Bus {
 public:
  // Does not connect yet; the first call to connection() does.
  Bus(std::function<std::optional<std::string>()> address, int timeout_ms)
      : address_(std::move(address)), timeout_ms_(timeout_ms) {}
  ~Bus() { close(); }

  // Hands out a reference of its own, so the caller can work without the lock while another thread
  // replaces or closes the shared connection. A failed connect is not remembered, and the next
  // call tries again.
  Result<ConnectionPtr> connection() {
    std::lock_guard lock(mutex_);
    if (closed_) return Error::stopped();
    if (conn_ && g_dbus_connection_is_closed(conn_.get())) conn_.reset();
    if (!conn_) {
      auto made = connect();
      if (!made) return std::move(made).error();
      conn_ = std::move(*made);
    }
    return ConnectionPtr(static_cast<GDBusConnection*>(g_object_ref(conn_.get())));
  }

  // Takes the connection out under the lock but closes it after releasing the lock, so the
  // blocking close holds up nobody. It waits for a connect in progress. A second call, such as the
  // destructor's after a stop, finds nothing left to close.
  void close() {
    ConnectionPtr c;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      c = std::move(conn_);
    }
    if (c) g_dbus_connection_close_sync(c.get(), nullptr, nullptr);
  }

  int timeout_ms() const { return timeout_ms_; }

 private:
  Result<ConnectionPtr> connect() {
    auto failed = [](GError* e) {
      ErrorPtr owned(e);
      return Error(dbus_text(e)).context(tr("Nelze se připojit ke sběrnici sezení", "Can't connect to the session bus"));
    };
    // Without an address function, or when it returns none, the address of the session bus is
    // looked up.
    std::optional<std::string> address = address_ ? address_() : std::nullopt;
    GError* raw = nullptr;
    if (!address) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
      if (!found) return failed(raw);
      address = found;
      g_free(found);
    }
    // The message-bus flag makes GDBus register with the bus daemon, which a client must do before
    // it can call other names there.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    if (!c) return failed(raw);
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return ConnectionPtr(c);
  }

  std::function<std::optional<std::string>()> address_;
  int timeout_ms_;
  std::mutex mutex_;  // held during a connect, so concurrent first callers wait for one
  ConnectionPtr conn_;
  // Never goes back to false, so a late caller cannot reconnect after shutdown.
  bool closed_ = false;
};

// The module has to live in a shared_ptr, because register_commands takes a weak reference to it.
std::shared_ptr<MediaModule> MediaModule::create(MediaDeps deps) {
  return std::shared_ptr<MediaModule>(new MediaModule(std::move(deps)));
}

// The bus reads from deps_, not from the moved-from parameter, so deps_ must be declared before
// bus_ in the class.
MediaModule::MediaModule(MediaDeps deps)
    : deps_(std::move(deps)),
      bus_(std::make_unique<Bus>(deps_.bus_address, static_cast<int>(deps_.call_timeout.count()))) {}

MediaModule::~MediaModule() { stop(std::chrono::milliseconds(3000)); }

// The scope goes first so that running work can finish on a live connection. The bus is closed
// even when the limit passed; the result tells whether the work ended in time.
bool MediaModule::stop(std::chrono::milliseconds limit) {
  const bool ended = scope_.stop(limit);
  bus_->close();
  return ended;
}

Result<std::optional<NowPlaying>> MediaModule::read_unscoped(const std::optional<std::string>& prefer,
                                                             const std::optional<std::string>& known_thumb,
                                                             std::stop_token stop) {
  auto conn = bus_->connection();
  if (!conn) return std::move(conn).error();
  GDBusConnection* c = conn->get();
  auto names = list_players(c, bus_->timeout_ms());
  if (!names) return std::move(names).error();

  Reads reads(c, bus_->timeout_ms(), stop);
  NowPlaying np;
  // Reads all players, as the page lists every session. The cost grows with each player that does
  // not answer, by one timeout for each stalled one. The choice below then needs no further calls.
  for (const std::string& n : *names) {
    auto s = reads.of(n);
    if (!s) return std::move(s).error();
    np.sessions.push_back(MediaSessionSummary{n, (*s)->source, (*s)->track.title, (*s)->playing});
  }
  auto chosen = choose_player(*names, prefer, reads);
  if (!chosen) return std::move(chosen).error();
  if (!*chosen) return std::optional<NowPlaying>();
  auto read = reads.of(**chosen);
  if (!read) return std::move(read).error();
  const PlayerState& p = **read;

  np.id = **chosen;
  np.source = p.source;
  np.title = p.track.title;
  np.artist = p.track.artist;
  np.album = p.track.album;
  // Identifies the track for the page, which sends it back as known_thumb to say that it already
  // has this cover.
  np.thumbKey = fmt::format("{}|{}|{}", np.id, np.title, np.artist);
  // A known_thumb of "*" means that no cover is wanted, so none is looked up.
  if (known_thumb != "*") np.thumb = thumbs_.thumb(ThumbCache::Key{np.id, np.title, np.artist}, p.track.art_url);
  // The cover is left out when the page has it already; the key is still sent. Without a
  // known_thumb neither test holds and the cover goes along.
  if (known_thumb == np.thumbKey) np.thumb.reset();
  np.duration = p.track.duration;
  np.position = p.position ? static_cast<double>(*p.position) / 1000000.0 : 0.0;
  // Keeps the position within the track: 203.5 of 200 seconds becomes 200. An unknown length of 0
  // sets no bound.
  if (np.duration > 0 && np.position > np.duration) np.position = np.duration;
  np.playing = p.playing;
  np.canNext = p.can_next;
  np.canPrev = p.can_prev;
  np.canSeek = p.can_seek;
  return std::optional<NowPlaying>(std::move(np));
}

Status MediaModule::control_unscoped(std::string_view action, std::optional<double> value,
                                     const std::optional<std::string>& prefer, std::stop_token stop) {
  auto conn = bus_->connection();
  if (!conn) return std::move(conn).error();
  GDBusConnection* c = conn->get();
  const int timeout = bus_->timeout_ms();
  auto names = list_players(c, timeout);
  if (!names) return std::move(names).error();
  // Filled only as the choice requires: with a listed preferred player, play, next and previous
  // send their command without reading any state.
  Reads reads(c, timeout, stop);
  auto chosen = choose_player(*names, prefer, reads);
  if (!chosen) return std::move(chosen).error();
  // Unlike a read, a command needs a player, so an empty listing is an error here.
  if (!*chosen) return Error(tr("Nic nehraje", "Nothing is playing"));
  const std::string& name = **chosen;
  if (!g_dbus_is_name(name.c_str())) return Error(fmt::format("invalid bus name {}", name));

  if (action == "playPause") return call_player(c, name, "PlayPause", nullptr, timeout);
  if (action == "next") return call_player(c, name, "Next", nullptr, timeout);
  if (action == "previous") return call_player(c, name, "Previous", nullptr, timeout);
  // Checked after the choice, so with no player even an unknown command is answered with the
  // message above.
  if (action != "seek") return Error(fmt::format("unknown media command {}", action));

  // A seek without a value goes to the start of the track.
  const int64_t target = value ? seconds_to_micros(*value) : 0;
  // Needed for the track id and the position; a state read during the choice is reused.
  auto read = reads.of(name);
  if (!read) return std::move(read).error();
  const PlayerState& p = **read;
  if (p.track.track_id)
    return call_player(c, name, "SetPosition", g_variant_new("(ox)", p.track.track_id->c_str(), target), timeout);
  // Without a track id the player can only move by an offset from where it is.
  const int64_t current = p.position.value_or(0);
  // With a target of 90000000 and a current position of 30000000 the offset is 60000000. A
  // reported position may be any 64-bit number, so an overflowing difference is held at the limit
  // on its own side instead of wrapping to the opposite direction.
  int64_t offset = 0;
  if (__builtin_sub_overflow(target, current, &offset))
    offset = target < current ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return call_player(c, name, "Seek", g_variant_new("(x)", offset), timeout);
}

namespace {
// Runs fn(token) as the scope's work on this thread; the token stops when
// either the caller or the scope does. Cancelled when the scope stopped.
template <class R, class F>
R in_scope(rt::TaskScope& scope, std::stop_token caller, F fn) {
  // Stays the result when the scope does not run the work.
  R out = Error::stopped();
  scope.run_here([&](std::stop_token own) {
    // A stop callback fires at once if its token was stopped before, so a stop that came early is
    // not lost. Both callbacks are destroyed before the source they refer to.
    std::stop_source both;
    std::stop_callback on_caller(caller, [&] { both.request_stop(); });
    std::stop_callback on_scope(own, [&] { both.request_stop(); });
    out = fn(both.get_token());
  });
  return out;
}
}  // namespace

// Going through the scope is what lets stop() signal this work and wait for it; the unscoped form
// must not be called from outside.
Result<std::optional<NowPlaying>> MediaModule::read_now_playing(const std::optional<std::string>& prefer,
                                                                const std::optional<std::string>& known_thumb,
                                                                std::stop_token stop) {
  return in_scope<Result<std::optional<NowPlaying>>>(
      scope_, stop, [&](std::stop_token both) { return read_unscoped(prefer, known_thumb, both); });
}

Status MediaModule::media_control(std::string_view action, std::optional<double> value,
                                  const std::optional<std::string>& prefer, std::stop_token stop) {
  return in_scope<Status>(scope_, stop,
                          [&](std::stop_token both) { return control_unscoped(action, value, prefer, both); });
}

// Takes its arguments by value so that they live in the coroutine's frame while the blocking body
// refers to them.
rt::Task<Result<std::optional<NowPlaying>>> MediaModule::now_playing(std::optional<std::string> prefer,
                                                                     std::optional<std::string> known_thumb) {
  // By reference: g++ 12 destroys the captures of a temporary callable in a
  // co_await expression twice. The call waits for the body.
  co_return co_await rt::run_blocking(
      [&](std::stop_token stop) { return read_now_playing(prefer, known_thumb, stop); });
}

// The body refers to the parameters in this coroutine's frame, which stays alive until the awaited
// call is done.
rt::Task<Status> MediaModule::control(std::string action, std::optional<double> value,
                                      std::optional<std::string> prefer) {
  co_return co_await rt::run_blocking(
      [&](std::stop_token stop) { return media_control(action, value, prefer, stop); });
}

void MediaModule::register_commands(Dispatcher& d) {
  // Weak, so that registered handlers do not keep the module alive; each one locks it for the
  // length of its own call.
  std::weak_ptr<MediaModule> weak = weak_from_this();
  d.add("media_state", task([weak](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::MediaState>(inv);
          if (!a) co_return;
          auto self = weak.lock();
          if (!self) co_return;
          auto r = co_await self->now_playing(std::move(a->prefer), std::move(a->knownThumb));
          // Not logged: the page polls, and a missing bus would fill the log.
          if (!r) {
            inv.responder.reject(r.error().canceled ? tr("Operace byla zrušena", "The operation was cancelled")
                                                    : user_error_text(r.error()));
            co_return;
          }
          // The text is already JSON and is passed on unquoted; no player at all is sent as null,
          // which differs from an error.
          inv.responder.resolve_raw(*r ? now_playing_json_text(**r) : "null");
        }));
  // Returns its Status instead of answering here, unlike media_state, which handles its own errors
  // to keep them out of the log.
  d.add("media_command", task([weak](Invocation& inv, Job&) -> rt::Task<Status> {
          auto a = decode_args<args::MediaCommand>(inv);
          if (!a) co_return Status{};
          auto self = weak.lock();
          if (!self) co_return Error::stopped();
          co_return co_await self->control(std::move(a->command), a->value, std::move(a->prefer));
        }));
}

}  // namespace zarvo::media
