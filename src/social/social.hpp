#pragma once
// The social service client: one signed-in session per process (with its
// generation), the authenticated REST calls, the tokens remembered per account
// (<data>/social-sessions.json, 0600), sign-in (Microsoft accounts through the
// session service's join, offline accounts by password), the numbered event
// log that the page and the in-game long poll read, the live WebSocket, the
// presence, do-not-disturb and the party warp.
//
// The token is a secret: it travels only in the Authorization header of
// requests to the service (never after a redirect) and percent-encoded in the
// socket's query, and never reaches a log line, an error text, an event or the
// page.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/accounts.hpp"
#include "commands/command_module.hpp"
#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/state_file.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "social/page_events.hpp"

namespace zarvo {
class Dispatcher;
class SettingsStore;
namespace net {
class HttpClient;
class WebSocket;
struct HttpResponse;
struct RetryPolicy;
}  // namespace net
}  // namespace zarvo

namespace zarvo::social {

struct TokenCodec;

struct SocialSession {
  std::string token;
  std::string uuid;
  std::string name;
};

// The world the player hosts, as the party warp offers it.
struct HostedWorld {
  std::string id;    // the world's id at the social service
  std::string name;
};

// The service's error code as the user's text (Czech, or English when
// `english`); a code outside the table is returned as it is.
std::string social_error_text(std::string_view code, bool english);

// Whether the page may send this path to the service: it begins with "/",
// and its path part holds no "..", "//", "\", "#", blank, control character
// or percent-encoded dot, slash or backslash. A query after "?" is kept.
bool social_path_allowed(std::string_view path);

// Letters, digits and "-._~" kept, every other byte as %XX.
std::string percent_encode(std::string_view text);

// The live socket's clock, shortened by tests.
struct SocketTiming {
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds quiet_check{5000};   // the generation is checked after this much quiet
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds pong_deadline{10000};
  uint64_t max_message_bytes = 1u << 20;
};

struct SocialDeps {
  // The data folder and the language. Required; outlives the service.
  SettingsStore* settings = nullptr;
  // The client for every request. Required; outlives the service.
  net::HttpClient* http = nullptr;
  // The service's addresses, Mojang's session server and the player pages.
  Endpoints endpoints = {};
  // Page events ("social-event"); an empty handle emits nothing (command-line modes).
  Events events{};
  // The active account with usable tokens (get_fresh_account).
  std::function<rt::Task<Result<accounts::Account>>()> fresh_account;
  // The active account as stored, read anew on every call; none when there is none.
  std::function<std::optional<accounts::Account>()> active_account;
  // Whether the account store holds a Microsoft account (blocking: read off
  // the window's thread); none: no sign-in at start.
  std::function<bool()> has_microsoft_account;
  // Later subsystems; the defaults do nothing.
  std::function<std::optional<HostedWorld>()> hosted_world;
  // Called after a sign-in; none: the service's own skin sync, as a task of
  // its scope.
  std::function<void(const accounts::Account&)> sync_skin;
  // The local copy of a skin the service publishes (<data>/skins/<file>);
  // none: no skin is ever local, so a sync removes the service's copy.
  std::function<std::optional<std::filesystem::path>(const std::string& url)> skin_file;
  // The monotonic clock of the reply caches; none: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Whether the page may upload this file (resolved, absolute): picked in the
  // native dialog, or inside the clip folder. None: nothing from the page.
  std::function<bool(const std::filesystem::path&)> page_may_upload;
  // The clip folder and the configured ffmpeg path, read at each publish.
  std::function<std::filesystem::path()> clips_dir;
  // The clip module's check of a page path (the folder rule, then the path
  // beneath it): the resolved file; none: the path is checked against
  // clips_dir alone.
  std::function<Result<std::filesystem::path>(std::string_view path)> check_clip;
  std::function<std::string()> ffmpeg_path;
  // Opens a file:// address with the desktop's default application; none:
  // xdg-open.
  std::function<rt::Task<Status>(std::string uri)> open_uri;
  // How long xdg-open may take before it is ended (what it started is not).
  std::chrono::milliseconds opener_limit{30000};
  // ffmpeg for publishing, from the configured path; none: the clip
  // recorder's own search (the settings' path, else PATH and our folder).
  std::function<std::optional<std::filesystem::path>(std::string_view configured)> find_ffmpeg;
  // The upload request's limit.
  std::chrono::seconds upload_limit{1800};
  // The pauses between join attempts and reconnects; none: real time.
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
  // Milliseconds since the Unix epoch, for do-not-disturb; none: the system clock.
  std::function<int64_t()> now_ms;
  SocketTiming timing{};
  // How many "social-event"s reach the page in a window, and how many wait.
  PageEventGate::Limits page_events{};
};

class SocialService final : public Service, public CommandModule {
 public:
  explicit SocialService(SocialDeps deps);
  ~SocialService() override;
  SocialService(const SocialService&) = delete;
  SocialService& operator=(const SocialService&) = delete;

  std::string_view service_name() const override { return "social"; }
  // Ends the socket and every sign-in in flight.
  bool stop(std::chrono::milliseconds limit) override;

  // ---- session ----
  // A copy of the session, or "You're not signed in to friends".
  Result<SocialSession> session() const;
  std::optional<std::pair<std::string, std::string>> identity() const;  // uuid, name
  std::optional<std::string> token() const;
  std::optional<std::string> uuid() const;
  uint64_t generation() const;
  // Forgets the session, advances the generation and closes the socket's
  // queue. Pushes no event.
  void clear_session();

  // ---- REST ----
  // An authenticated call to the service; path as social_path_allowed allows.
  // A 401 ends the session (one "signed-out" event).
  rt::Task<Result<Json>> request(std::string method, std::string path, std::optional<Json> body = std::nullopt);
  // The body of a 2xx answer (null when not JSON), else the translated code.
  Result<Json> read_reply(const net::HttpResponse& response) const;
  std::string error_text(std::string_view code) const;

  // ---- tokens per account ----
  std::optional<std::string> load_token(const std::string& account_id);
  void save_token(const std::string& account_id, const std::optional<std::string>& token);

  // ---- sign-in ----
  // The active account's sign-in; on success a session is stored, "signed-in"
  // pushed and the socket started.
  rt::Task<Result<Json>> sign_in();
  // An offline account's password login or registration; the reply without `token`.
  rt::Task<Result<Json>> login_password(std::string password, bool register_account);
  void logout();
  Json status() const;
  // The accounts module moved the active account: sign out, sign in again in
  // the background.
  void account_changed();
  // The start-up sign-in: starts it in the background and returns; it signs
  // in only when the store holds a Microsoft account, and a failure is logged.
  void sign_in_at_start();
  // --social-test: sign in, then /me and /friends, printed to out.
  rt::Task<Status> self_test(std::ostream& out);

  // ---- events ----
  void push_event(Json event);
  // The last number and the kept events after `after`, oldest first.
  std::pair<uint64_t, std::vector<Json>> events_after(uint64_t after) const;
  // A long poll's wait: the epoch before looking at the log, then a wait that
  // ends at the next push after it (or at the limit). True when woken.
  uint64_t event_epoch() const;
  bool wait_for_event(uint64_t epoch, std::chrono::milliseconds limit) const;
  // The same wait on the run time: completes at the first push after `epoch`
  // (at once when there was one), holding no thread; cancelling the caller
  // ends it.
  rt::Task<void> event_pushed(uint64_t epoch) const;
  // Queues a message for the open socket; dropped when none is open.
  void socket_send(const Json& message);

  // ---- presence ----
  void set_presence(Json value);
  Json presence() const;
  void set_presence_server(std::optional<std::string> server);
  void set_dnd(int64_t until);
  bool dnd_active() const;
  void typing(const std::string& to);
  // An emote the player sent in game, to the friends on the live socket
  // (dropped when no socket runs).
  void send_emote(const std::string& id);
  rt::Task<Result<Json>> party_warp();

  // ---- skin sync and reply caches ----
  // An offline account's skin to the service (PUT /skin), or its removal
  // (DELETE /skin); failures are logged, never returned.
  rt::Task<void> sync_skin(accounts::Account account);
  enum class CachedList { pets, capes, skins };
  // The service's list from memory for 60 s; stale, or {}, when the fetch fails.
  rt::Task<Json> get_cached(CachedList list);
  void clear_skins_cache();
  void clear_capes_cache();

  // ---- uploads ----
  // The file at path (internal callers choose it) streamed to POST /upload.
  rt::Task<Result<Json>> upload_file(std::string path);
  // The page's upload: only a file it may upload (see page_may_upload).
  rt::Task<Result<Json>> upload_from_page(std::string path);
  // A pasted picture, written to a private temporary file and uploaded.
  rt::Task<Result<Json>> upload_bytes(std::string name, std::vector<uint8_t> data);

  // ---- shared clips and the feed ----
  rt::Task<Status> open_shared_clip(std::string link);
  struct Publish {
    std::string path, title, description;
    std::vector<std::string> tags, hashtags;
    int64_t duration_ms = 0, captured = 0;
    bool unlisted = false;
  };
  rt::Task<Result<Json>> publish_clip(Publish p);

  // ---- operations of the page's commands ----
  // What a page command does beyond one call above; a page command and any
  // other caller (a route of the in-game bridge) call the same function with
  // the arguments decoded.
  // social_login, social_login_password: the reply without its token, which
  // no caller outside this module reads.
  rt::Task<Result<Json>> login();
  rt::Task<Result<Json>> login_with_password(std::string password, bool register_account);
  // social_put: a change of the player's own record ("/me") forgets the
  // cached capes, which only that record changes.
  rt::Task<Result<Json>> put(std::string path, Json body);
  // clips_feed: one page of the clip feed.
  rt::Task<Result<Json>> clip_feed(uint32_t offset, std::string hashtag, std::string player, bool mine);
  // clips_like, clips_report, clips_feed_delete: one clip of the feed.
  rt::Task<Result<Json>> like_clip(std::string id);
  rt::Task<Result<Json>> report_clip(std::string id, std::string reason);
  rt::Task<Result<Json>> delete_feed_clip(std::string id);

  void register_commands(Dispatcher& dispatcher) override;

  struct Outbox;
  static constexpr size_t kEventLogSize = 200;

 private:
  // seq: the sign-in's number, taken when it was asked for (still_newest).
  rt::Task<Result<Json>> sign_in_once(uint64_t seq);
  rt::Task<Result<Json>> sign_in_microsoft(accounts::Account account, uint64_t seq);
  rt::Task<Result<Json>> finish_login(const accounts::Account& account, Json reply, uint64_t seq, bool skin);
  bool still_newest(const accounts::Account& account, uint64_t seq) const;
  SocialSession signed_in(const Json& reply);
  rt::Task<Result<net::HttpResponse>> http_send(std::string method, std::string url, std::optional<Json> body,
                                                std::optional<std::string> bearer,
                                                const net::RetryPolicy* retry = nullptr);
  // The Mojang join's: 429 waited out through pause(), a WARN line each.
  net::RetryPolicy join_retry_policy();
  rt::Task<void> pause(std::chrono::milliseconds d);
  rt::Task<void> socket_task(SocialSession session, uint64_t generation);
  rt::Task<Status> serve_socket(net::WebSocket& ws, std::shared_ptr<Outbox> outbox, uint64_t generation);
  static void close_outbox(const std::shared_ptr<Outbox>& outbox);
  int64_t now_ms() const;
  bool english() const;
  std::shared_ptr<StateFile<Json, TokenCodec>> token_store();

  SocialDeps deps_;

  mutable std::mutex session_mutex_;
  std::optional<SocialSession> session_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> sign_in_seq_{0};

  std::mutex slot_mutex_;
  std::shared_ptr<Outbox> slot_;

  mutable std::mutex log_mutex_;
  uint64_t last_seq_ = 0;
  std::deque<std::pair<uint64_t, Json>> events_;
  mutable std::mutex notify_mutex_;
  mutable std::condition_variable notify_cv_;
  uint64_t notify_epoch_ = 0;
  // The page's share of the events: decided and emitted under one lock, so
  // they reach the page in the order they were let through.
  std::mutex page_mutex_;
  PageEventGate page_gate_;
  rt::Task<void> flush_page_events();
  struct EventWaiter;
  mutable std::vector<std::shared_ptr<EventWaiter>> event_waiters_;
  static void wake_event_waiters(std::vector<std::shared_ptr<EventWaiter>>& woken);

  mutable std::mutex presence_mutex_;
  Json presence_;
  std::atomic<int64_t> dnd_until_{0};

  std::mutex tokens_mutex_;
  std::filesystem::path tokens_path_;
  std::shared_ptr<StateFile<Json, TokenCodec>> tokens_;

  struct CacheSlot {
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, Json>> entry;
  };
  CacheSlot& slot_of(CachedList list);
  void clear_caches();
  std::chrono::steady_clock::time_point steady_now() const;
  void spawn_skin_sync(const accounts::Account& account);
  CacheSlot pets_, capes_, skins_;

  // Sign-ins and sockets; last, so they end before the members they use go.
  rt::TaskScope scope_{"social"};
};

// The upload name of a path: its last component, invalid UTF-8 replaced;
// empty when the path has none.
std::string upload_name(std::string_view path);
// The picture extension of a pasted name ("png" when it has none), lower
// case; none when it is not a picture's.
std::optional<std::string> picture_extension(std::string_view name);
// The cache file name of a shared-clip link: its SHA-256 in hex and ".mp4".
std::string shared_clip_file_name(std::string_view link);
// The feed request's path.
std::string feed_path(uint32_t offset, std::string_view hashtag, std::string_view player, bool mine);

// The JSON codec of social-sessions.json: one object of account id → token.
struct TokenCodec {
  static Json fresh();
  static std::string encode(const Json& value);
  static Result<Json> decode(const Json& json);
};

// The `--social-test` command-line mode: the process's settings and accounts,
// a client of its own, the self test printed to standard output. Always 0:
// the printed lines are the result.
int run_social_self_test(const Endpoints& endpoints);

}  // namespace zarvo::social
