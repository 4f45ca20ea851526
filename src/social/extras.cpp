// Skin sync, the reply caches, uploads, shared clips and clip publishing.
#include <fcntl.h>
#include <signal.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "clips/library.hpp"
#include "clips/tools.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "net/upload.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"

namespace zarvo::social {

namespace {

constexpr std::string_view kSocialTarget = "zarvo_client_lib::social";
// 314572800 bytes. upload_file() refuses only what is larger, so a file of exactly this size still
// goes through.
constexpr uint64_t kUploadCap = 300ull * 1024 * 1024;
// An entry 59 seconds old is served from memory; at 60 seconds the service is asked again.
constexpr auto kCacheAge = std::chrono::seconds(60);

// Brings both spellings of a uuid to one form: "AB-cd" and "abCD" both become "abcd". The cast to
// unsigned char is needed because std::tolower is undefined for negative values.
std::string uuid_key(std::string s) {
  std::erase(s, '-');
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::filesystem::path temp_root() {
  // An empty TMPDIR counts as unset. The folder is not checked here; if it is missing, mkdtemp
  // fails and make() returns that error.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

// A private folder (0700, made by mkdtemp) for one paste or publish: nothing
// of another user can sit in the way of its files, and two calls never share
// one. Removed with what it holds when this goes.
class PrivateTemp {
 public:
  static Result<PrivateTemp> make() {
    std::string pattern = (temp_root() / "zarvo-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place, so `pattern` holds the real path
    // only after this call.
    if (!::mkdtemp(pattern.data())) return Error::from_errno(errno);
    return PrivateTemp(pattern);
  }
  // A moved-from path has no guaranteed value, so it is cleared by hand. Otherwise the old
  // object's destructor could remove the folder the new one now owns.
  PrivateTemp(PrivateTemp&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  PrivateTemp& operator=(PrivateTemp&&) = delete;
  ~PrivateTemp() {
    if (dir_.empty()) return;
    // With an error code, remove_all reports a file system error here instead of throwing out of a
    // destructor. A folder that cannot be removed stays without notice.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit PrivateTemp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

Status write_new_file(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
  // O_EXCL makes an existing file or link of that name an error instead of overwriting it, and
  // 0600 keeps the content to this user.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return Error::from_errno(errno);
  size_t done = 0;
  // write may take only part of the data. With 100 bytes of which 60 are taken, the next round
  // starts at offset 60. Empty data leaves an empty file. After an error the partial file stays
  // for the owner of the folder to remove.
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string random_hex32() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version and variant bits of a random (version 4) UUID, printed without hyphens as 32
  // digits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string file_uri(const std::filesystem::path& p) {
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// xdg-open normally hands the file to the desktop and returns at once. Its
// output is not piped: the player it starts inherits the descriptors, and a
// pipe the player holds open would keep the call waiting for as long as the
// clip plays. Without a desktop, xdg-open may run a player in the foreground:
// after `limit` xdg-open itself is ended (not its group: the player keeps
// playing) and reaped, and the clip counts as opened.
rt::Task<Status> open_with_xdg_here(std::string uri, std::chrono::milliseconds limit) {
  proc::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {std::move(uri)};
  cmd.inherit_stdio = true;
  auto started = proc::spawn(cmd);
  if (!started) co_return std::move(started).error();
  proc::Process child = std::move(*started);
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<proc::ExitStatus> status;
  try {
    auto exited = child.wait();
    auto passed = rt::sleep_for(real_clock(), limit);
    // The operator waits for whichever ends first and cancels the other. Index 0 means that
    // xdg-open exited by itself, index 1 that the limit passed.
    auto first = co_await (std::move(exited) || std::move(passed));
    if (first.index() == 0) {
      status = std::get<0>(first);
    } else {
      log_warn("social", "xdg-open still running after {} ms: ended, what it started keeps running", limit.count());
      child.kill(SIGKILL);
      child.wait_blocking();
      co_return Status{};
    }
  } catch (...) {
    // The caller gave up (the launcher stops): xdg-open is not left behind.
    child.kill(SIGKILL);
    // The killed child must still be waited for, or it would remain as a zombie. The wait blocks
    // because this coroutine is already being unwound.
    child.wait_blocking();
    throw;
  }
  if (!status) co_return Error("xdg-open: waiting failed");
  // An exit code other than 0 and an end by a signal both count as a failure to open.
  if (!status->exited() || status->code() != 0) co_return Error("xdg-open: " + status->describe());
  co_return Status{};
}

rt::Task<Status> open_with_xdg(std::string uri, std::chrono::milliseconds limit) {
  // The wait for the child and the timer run as two parallel branches. On one strand they never
  // run at the same moment on two threads.
  co_return co_await rt::on_own_strand(open_with_xdg_here(std::move(uri), limit));
}

}  // namespace

// ---- helpers ----

std::string upload_name(std::string_view path) {
  // "/a/b.mp4" gives "b.mp4", and a name without a slash is taken whole. A path ending in a slash,
  // "." or ".." gives an empty name.
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  return utf8_lossy(last);
}

std::optional<std::string> picture_extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The default for names without an extension: "photo" and ".gif" (its only dot comes first) both
  // give "png". "Photo.JPG" gives "jpg", while "a." has an empty extension and is refused.
  std::string ext = "png";
  const size_t dot = last.rfind('.');
  if (!last.empty() && last != ".." && dot != std::string_view::npos && dot != 0) ext = std::string(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ok : {"png", "jpg", "jpeg", "webp", "gif"})
    if (ext == ok) return ext;
  return std::nullopt;
}

std::string shared_clip_file_name(std::string_view link) {
  // The same link always gives the same name, and no character of the link reaches the file
  // system.
  return digest::hex(digest::Algo::sha256, link) + ".mp4";
}

std::string feed_path(uint32_t offset, std::string_view hashtag, std::string_view player, bool mine) {
  // All four fields are always sent, empty ones too: offset 20 without filters gives
  // "/clips/feed?offset=20&hashtag=&player=&mine=false".
  return fmt::format("/clips/feed?offset={}&hashtag={}&player={}&mine={}", offset, percent_encode(hashtag),
                     percent_encode(player), mine ? "true" : "false");
}

// ---- reply caches ----

std::chrono::steady_clock::time_point SocialService::steady_now() const {
  return deps_.steady_now ? deps_.steady_now() : std::chrono::steady_clock::now();
}

SocialService::CacheSlot& SocialService::slot_of(CachedList list) {
  switch (list) {
    case CachedList::pets: return pets_;
    case CachedList::capes: return capes_;
    case CachedList::skins: return skins_;
  }
  // Reached only with a value outside the enum; the switch returns for each list it names.
  return pets_;
}

rt::Task<Json> SocialService::get_cached(CachedList list) {
  // Callers never see an error from here. A fresh entry is returned without a request; failing
  // that, the service's answer, then an older entry, and at last an empty object.
  const char* path = list == CachedList::pets ? "/pets" : list == CachedList::capes ? "/capes" : "/skins";
  CacheSlot& slot = slot_of(list);
  {
    // The lock ends with this block because a std::mutex must not be held across a co_await: the
    // coroutine may resume on another thread. Two callers can therefore both miss and both ask;
    // the later answer replaces the earlier.
    std::lock_guard lock(slot.mutex);
    if (slot.entry && steady_now() - slot.entry->first < kCacheAge) co_return slot.entry->second;
  }
  if (!session()) co_return Json::object();
  // Read before the request and compared after it. If it was 4 and is 5 when the answer arrives,
  // this caller still gets the answer, but the slot is left alone.
  const uint64_t gen = generation();
  auto got = co_await request("GET", path);
  if (got) {
    std::lock_guard lock(slot.mutex);
    // An answer of a session that ended meanwhile is not kept for the next one.
    if (generation() == gen) slot.entry.emplace(steady_now(), *got);
    co_return std::move(*got);
  }
  write_log_line("DEBUG", kSocialTarget, fmt::format("social: {}: {}", path, got.error().render()));
  std::lock_guard lock(slot.mutex);
  // Age does not matter here: after a failed request an old list is better than none. The slot may
  // also have been emptied during the wait.
  if (slot.entry) co_return slot.entry->second;
  co_return Json::object();
}

void SocialService::clear_skins_cache() {
  // Runs after a successful skin sync, so that the next read shows the new skin.
  std::lock_guard lock(skins_.mutex);
  skins_.entry.reset();
}

void SocialService::clear_capes_cache() {
  std::lock_guard lock(capes_.mutex);
  capes_.entry.reset();
}

void SocialService::clear_caches() {
  // One lock at a time, so no lock order can arise between the slots. A request already under way
  // is kept out only by the generation check in get_cached(), so at the end of a session the
  // generation has to change before this runs.
  for (CacheSlot* s : {&pets_, &capes_, &skins_}) {
    std::lock_guard lock(s->mutex);
    s->entry.reset();
  }
}

// ---- skin sync ----

void SocialService::spawn_skin_sync(const accounts::Account& account) {
  // A hook replaces the whole sync, including the log line for a scope that is stopping.
  if (deps_.sync_skin) {
    deps_.sync_skin(account);
    return;
  }
  // The coroutine takes the account by value, so the caller's object may go away while the sync
  // runs.
  if (!scope_.spawn(sync_skin(account))) write_log_line("DEBUG", kSocialTarget, "social: no skin sync: stopping");
}

rt::Task<void> SocialService::sync_skin(accounts::Account account) {
  if (account.kind == "msa") co_return;
  auto who = identity();
  // The request acts on the signed-in identity. If that is another account than the one given, its
  // skin would be overwritten, so nothing is sent.
  if (!who || uuid_key(who->first) != uuid_key(account.uuid)) co_return;
  std::optional<std::filesystem::path> file;
  if (deps_.skin_file) file = deps_.skin_file(account.skinUrl);

  Status done;
  if (!file) {
    // Without a local picture, the skin held by the service is removed instead of left outdated.
    auto r = co_await request("DELETE", "/skin");
    if (!r) done = std::move(r).error();
  } else {
    auto read_skin = [p = *file]() -> Result<std::string> { return read_file(p); };
    auto bytes = co_await rt::run_blocking(std::move(read_skin));
    // Taken after the file was read, since the session can end during that wait.
    auto current = session();
    if (!bytes) {
      done = std::move(bytes).error();
    } else if (!current) {
      done = std::move(current).error();
    } else {
      // The comparison is exact: only "SLIM" in capitals gives slim=true; any other spelling gives
      // false.
      const std::string url =
          deps_.endpoints.at("social.base") + "/skin?slim=" + (account.skinVariant == "SLIM" ? "true" : "false");
      net::HttpRequest req;
      req.method = "PUT";
      req.url = url;
      req.body = std::move(*bytes);
      req.headers.emplace_back("Authorization", "Bearer " + current->token);
      req.headers.emplace_back("Content-Type", "");  // the file's bytes as they are
      net::RequestOptions opts;
      // The request carries the session's token, so it must neither go out unencrypted nor follow
      // a redirect to another address.
      opts.https_only = true;
      opts.follow_redirects = false;
      auto got = co_await net::send(*deps_.http, std::move(req), std::move(opts));
      if (!got)
        done = std::move(got).error();
      else if (auto r = read_reply(*got); !r)
        done = std::move(r).error();
    }
  }
  if (!done) {
    // The caller gets no result, so this line is the only trace of a failure. The cached skins are
    // then kept.
    write_log_line("WARN", kSocialTarget, "social: skin upload failed: " + done.error().render());
    co_return;
  }
  clear_skins_cache();
}

// ---- uploads ----

rt::Task<Result<Json>> SocialService::upload_file(std::string path) {
  auto current = session();
  // Checked first, so a signed-out call ends before any file is opened.
  if (!current) co_return std::move(current).error();
  const std::string name = upload_name(path);
  // Opened once, without following a link at its end; judged and sized on
  // the descriptor, so what is checked is what is sent.
  auto open_file = [path]() -> Result<std::pair<std::shared_ptr<UniqueFd>, uint64_t>> {
    auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd->ok()) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno);
    // Folders and devices are refused here; for them st_size would not tell how much there is to
    // send.
    if (!S_ISREG(st.st_mode)) return Error::from_errno(EINVAL);
    return std::pair{fd, static_cast<uint64_t>(st.st_size)};
  };
  auto opened = co_await rt::run_blocking(std::move(open_file));
  if (!opened) co_return std::move(opened).error();
  auto [fd, size] = std::move(*opened);
  // Judged before the request is built, so an oversized file causes no traffic.
  if (size > kUploadCap) co_return Error(tr("Soubor je větší než 300 MB", "The file is over 300 MB"));
  write_log_line("INFO", kSocialTarget, fmt::format("social: uploading {} ({} B)", escape_log_text(name), size));
  net::HttpRequest req;
  req.method = "POST";
  req.url = deps_.endpoints.at("social.base") + "/upload?name=" + percent_encode(name);
  req.headers.emplace_back("Authorization", "Bearer " + current->token);
  // The file's bytes as they are: no form type from the client's default.
  req.headers.emplace_back("Content-Type", "");
  net::RequestOptions opts;
  opts.https_only = true;
  opts.follow_redirects = false;
  opts.within(deps_.upload_limit);
  // `fd` is shared ownership held in this coroutine, which keeps the descriptor open until the
  // transfer has ended.
  auto got = co_await net::send_file(*deps_.http, std::move(req), fd->get(), size, std::move(opts));
  if (!got) co_return std::move(got).error();
  co_return read_reply(*got);
}

rt::Task<Result<Json>> SocialService::upload_from_page(std::string path) {
  const Error refused(tr("Nahrát jde jen soubor vybraný v okně pro výběr souboru nebo klip ze složky klipů",
                         "Only a file picked in the file dialog or a clip from the clip folder can be uploaded"));
  // A path with a zero byte would be cut off there by the system calls, so the path checked and
  // the path opened could differ. Relative paths are refused too.
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/') co_return refused;
  auto resolve = [path]() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    // Resolves every link and "..", and fails when the file does not exist. A missing file thus
    // gets the same text as a forbidden one.
    auto r = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return r;
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  // Judged where the path really leads: a link in the clip folder to a file
  // elsewhere is refused like that file.
  if (!resolved || !deps_.page_may_upload || !deps_.page_may_upload(*resolved)) co_return refused;
  // The resolved path is passed on, not the page's: upload_file() refuses a link at the end of a
  // path, so an allowed link would fail there.
  co_return co_await upload_file(resolved->string());
}

rt::Task<Result<Json>> SocialService::upload_bytes(std::string name, std::vector<uint8_t> data) {
  auto ext = picture_extension(name);
  if (!ext)
    co_return Error(tr("Jde nahrát jen obrázek (PNG, JPG, WebP, GIF)", "Only pictures can be uploaded (PNG, JPG, WebP, GIF)"));
  auto make_temp = [] { return PrivateTemp::make(); };
  auto temp = co_await rt::run_blocking(std::move(make_temp));
  if (!temp) co_return std::move(temp).error();
  const std::filesystem::path file = temp->dir() / ("zarvo-paste-" + random_hex32() + "." + *ext);
  // Capturing by reference works because this coroutine stays suspended, with both objects alive,
  // until the write is done.
  auto write = [&file, &data] { return write_new_file(file, data); };
  Status written = co_await rt::run_blocking(std::move(write));
  if (!written) co_return std::move(written).error();
  auto result = co_await upload_file(file.string());
  // Moves the folder into a blocking job, so the deletion does not hold up the coroutine's thread.
  // `*temp` is empty afterwards and its destructor does nothing; on the earlier returns that
  // destructor does the removal.
  auto remove = [t = std::move(*temp)]() mutable { PrivateTemp gone(std::move(t)); };
  co_await rt::run_blocking(std::move(remove));
  co_return result;
}

// ---- shared clips ----

rt::Task<Status> SocialService::open_shared_clip(std::string link) {
  bool ours = false;
  for (const char* role : {"zarvo.player_pages", "torvane.player_pages"}) {
    const std::string prefix = deps_.endpoints.at(role);
    // The link must begin with a configured https prefix and have something after it. A prefix
    // that is not https admits no link at all.
    if (prefix.rfind("https://", 0) == 0 && link.size() > prefix.size() && link.compare(0, prefix.size(), prefix) == 0)
      ours = true;
  }
  if (!ours) co_return Error("only shared clips can be opened");
  const std::filesystem::path file = deps_.settings->data_dir() / "cache" / "shared-clips" / shared_clip_file_name(link);
  net::DownloadTarget target;
  target.url = link;
  target.path = file;
  net::RequestOptions opts;
  opts.https_only = true;
  Status fetched = co_await net::download_file(*deps_.http, target, std::move(opts));
  if (!fetched) co_return std::move(fetched).error().context("downloading the clip");
  const std::string uri = file_uri(file);
  // A hook takes the place of xdg-open and its time limit.
  if (deps_.open_uri) co_return co_await deps_.open_uri(uri);
  co_return co_await open_with_xdg(uri, deps_.opener_limit);
}

// ---- publishing ----

rt::Task<Result<Json>> SocialService::publish_clip(Publish p) {
  const std::filesystem::path clips_dir = deps_.clips_dir ? deps_.clips_dir() : std::filesystem::path();
  // The cheap checks (clip, ffmpeg, session) come before the conversion. By reference is fine: the
  // coroutine waits for the job.
  auto check = [&]() -> Result<std::filesystem::path> {
    if (deps_.check_clip) return deps_.check_clip(p.path);
    auto checked = clips::resolve_clip_path(clips_dir, p.path);
    if (!checked) return std::move(checked).error();
    return checked->resolved;
  };
  auto checked = co_await rt::run_blocking(std::move(check));
  if (!checked) co_return std::move(checked).error();
  const std::string configured = deps_.ffmpeg_path ? deps_.ffmpeg_path() : std::string();
  auto ffmpeg = deps_.find_ffmpeg ? deps_.find_ffmpeg(configured)
                                  : clips::find_ffmpeg(configured, clips::SearchPlaces::from_environment());
  if (!ffmpeg) co_return Error(clips::ffmpeg_not_found_error());
  // Signed out: a minute of conversion would end in that error anyway.
  if (auto current = session(); !current) co_return std::move(current).error();

  auto make_temp = [] { return PrivateTemp::make(); };
  auto temp = co_await rt::run_blocking(std::move(make_temp));
  if (!temp) co_return std::move(temp).error();
  // A system clock set before 1970 would give a negative number and a minus sign in the name; it
  // becomes 0.
  const int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  // The name is also what upload_file() sends to the service. Two publishes in the same
  // millisecond still do not collide, as each has its own folder.
  const std::string stem = fmt::format("zarvo-feed-{}", ms);
  const std::filesystem::path video = temp->dir() / (stem + ".mp4");
  const std::filesystem::path still = temp->dir() / (stem + ".jpg");
  // The resolved absolute path: a page path is never read as an option or a
  // protocol ("concat:…").
  std::vector<std::string> convert{"-i", checked->string(), "-t", "60", "-vf", "scale=-2:720", "-c:v", "libx264", "-preset",
                                   "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                                   "-movflags", "+faststart", video.string()};
  // At most the first 60 seconds are kept. The height becomes 720 and the width follows in
  // proportion, rounded to an even number as yuv420p needs: 1920x1080 gives 1280x720. faststart
  // puts the index first, so playback can begin before the whole file is loaded.
  Status converted = co_await clips::run_ffmpeg(*ffmpeg, std::move(convert));
  if (!converted) co_return std::move(converted).error();
  // Taken one second into the converted video, so the conversion has to be finished. 1280x720
  // gives a still of 640x360.
  std::vector<std::string> frame{"-ss", "1", "-i", video.string(), "-frames:v", "1", "-vf", "scale=-2:360",
                                 still.string()};
  Status stilled = co_await clips::run_ffmpeg(*ffmpeg, std::move(frame));
  (void)stilled;  // a clip without a still is published with thumb ""

  auto video_reply = co_await upload_file(video.string());
  // Without the video there is nothing to publish, unlike a failed still. The folder goes with
  // `temp` on this return.
  if (!video_reply) co_return std::move(video_reply).error();
  std::string thumb;
  if (stilled) {
    // A still that cannot be uploaded, or a reply without a url, leaves `thumb` empty and the
    // publish goes on.
    auto still_reply = co_await upload_file(still.string());
    if (still_reply)
      if (const std::string* u = json_text_ptr(*still_reply, "url")) thumb = *u;
  }
  // Both uploads are over, so the files can go before the last request.
  auto remove = [t = std::move(*temp)]() mutable { PrivateTemp gone(std::move(t)); };
  co_await rt::run_blocking(std::move(remove));
  const std::string* url = json_text_ptr(*video_reply, "url");
  if (!url) co_return Error("upload returned no url");
  Json entry = Json::object();
  entry["url"] = *url;
  entry["thumb"] = thumb;
  entry["title"] = p.title;
  entry["description"] = p.description;
  entry["tags"] = p.tags;
  entry["hashtags"] = p.hashtags;
  entry["durationMs"] = p.duration_ms;
  // Must match the height in the conversion's scale filter above.
  entry["height"] = 720;
  entry["captured"] = p.captured;
  entry["unlisted"] = p.unlisted;
  co_return co_await request("POST", "/clips/publish", std::move(entry));
}

}  // namespace zarvo::social
