/*
 * Speaks Discord's framed JSON protocol over a Unix stream socket and keeps at most one such
 * socket between calls. set_presence is the way in: under the mutex it opens and greets a socket
 * when none is held, sends one command frame and reads one reply, so commands and replies stay in
 * step. The helpers turn short writes, short reads, signals and timeouts into either a complete
 * transfer or an Error. A failed exchange drops the socket, so the next call starts from a new
 * connection, until stop rules that out for good.
 */
#include "integrations/discord.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/module_clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"

namespace zarvo::integrations {

namespace {

void put_u32(std::string& out, uint32_t v) {
  // Lowest byte first, whatever the host's own order: 258 (0x0102) goes out as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// An I/O failure with the user's words around the system's.
Error io_error(int err) {
  return Error::from_errno(err).context(tr("Spojení s Discordem selhalo", "The connection to Discord failed"));
}

Error closed_early() {
  return Error(tr("Discord ukončil spojení", "Discord closed the connection"))
      .context(tr("Spojení s Discordem selhalo", "The connection to Discord failed"));
}

// The whole buffer, resumed after interruptions; a peer that has gone gives
// EPIPE rather than a signal. A timed-out write is EAGAIN.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN's own text speaks of a resource that is unavailable for now, so an expired timeout is
    // reported as ETIMEDOUT.
    if (n < 0) return io_error(errno == EAGAIN ? ETIMEDOUT : errno);
    if (n == 0) return io_error(EIO);
    // send may take only part of the buffer: with 60 of 100 bytes taken, the next round sends the
    // last 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Exactly len bytes into out (or dropped when out is null).
Status read_exact(int fd, char* out, size_t len) {
  // Dropped bytes land here, up to 64 KiB at a time, so a long remainder needs no buffer of its
  // own size.
  std::array<char, 65536> sink;
  while (len > 0) {
    char* into = out ? out : sink.data();
    size_t want = out ? len : std::min(len, sink.size());
    ssize_t n = ::recv(fd, into, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno == EAGAIN ? ETIMEDOUT : errno);
    // Zero from recv is the peer's close. It comes too early here, since the loop runs only while
    // bytes are still due.
    if (n == 0) return closed_early();
    len -= static_cast<size_t>(n);
    if (out) out += n;
  }
  return {};
}

std::string uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a nonce");
  // Version 4 goes in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xFF
  // becomes 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// A connected socket at path whose peer runs as this user; none otherwise.
// Another user's socket in a shared folder (/tmp) is passed over: it would
// get our process id and the game.
UniqueFd connect_socket(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the final zero from the
  // zeroed addr. A zero byte inside would silently cut the path short.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  ucred cred{};
  socklen_t len = sizeof cred;
  // The peer is checked before a byte is written to it; the empty result sends connect_locked on
  // to the next path.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return {};
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // timeval takes seconds and microseconds apart: 3500 ms becomes 3 s and 500000 µs. To the
  // kernel, zero in both means no limit at all.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::string write_discord_frame(uint32_t opcode, const Json& payload) {
  std::string body = dump_json(payload);
  std::string frame;
  frame.reserve(8 + body.size());
  put_u32(frame, opcode);
  // The length counts the body's bytes without the header: for the payload {} it is 2, and the
  // frame is 10 bytes long.
  put_u32(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  return frame;
}

Result<Json> read_discord_frame(int fd) {
  unsigned char header[8];
  ZV_TRY_STATUS(read_exact(fd, reinterpret_cast<char*>(header), sizeof header));
  const size_t length = get_u32(header + 4);
  // The peer names the length, so the allocation is capped: a reply of 3 MiB gets a 1 MiB buffer
  // and the other 2 MiB are drained below.
  std::string payload(std::min(length, kMaxDiscordPayload), '\0');
  ZV_TRY_STATUS(read_exact(fd, payload.data(), payload.size()));
  // The rest of a longer reply is read and dropped, so the next frame is read
  // from its header.
  if (length > payload.size()) ZV_TRY_STATUS(read_exact(fd, nullptr, length - payload.size()));
  if (payload.empty()) return Json(nullptr);
  auto parsed = parse_json(payload);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// Only builds names and touches no file. With XDG_RUNTIME_DIR as the one variable set there are 2
// bases, 3 folders each and 10 sockets per folder, so 60 paths.
std::vector<std::string> discord_socket_paths(const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<std::string> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    auto v = env(name);
    if (v && is_valid_utf8(*v)) bases.push_back(*v);
  }
  bases.emplace_back("/tmp");
  std::vector<std::string> paths;
  for (const std::string& base : bases) {
    for (const char* sub : {"", "app/com.discordapp.Discord", "snap.discord"}) {
      std::string dir = *sub ? (std::filesystem::path(base) / sub).string() : base;
      for (int i = 0; i < 10; ++i) paths.push_back((std::filesystem::path(dir) / fmt::format("discord-ipc-{}", i)).string());
    }
  }
  return paths;
}

DiscordPresence::DiscordPresence(DiscordDeps deps) : deps_(std::move(deps)) {
  if (!deps_.settings) throw std::invalid_argument("the Discord presence needs the settings");
  // Filled in once here, so connect_locked can pass deps_.env on without a check.
  if (!deps_.env) deps_.env = process_env;
}

DiscordPresence::~DiscordPresence() { stop(std::chrono::milliseconds(0)); }

bool DiscordPresence::stop(std::chrono::milliseconds) {
  // Waits for a set_presence in progress to finish its I/O; after that, stopped_ keeps a later
  // call from connecting again.
  std::lock_guard lock(mutex_);
  stopped_ = true;
  socket_.reset();
  return true;
}

std::string DiscordPresence::app_id() const {
  std::string id(trim(deps_.settings->snapshot()->discordAppId));
  return id.empty() ? std::string(kDiscordAppId) : id;
}

// The caller holds mutex_. socket_ is set only after the handshake's reply has been read, so a
// failure on the way leaves it empty and the next call starts over.
Status DiscordPresence::connect_locked() {
  UniqueFd fd;
  for (const std::string& path : discord_socket_paths(deps_.env)) {
    fd = connect_socket(path, deps_.io_timeout);
    if (fd.ok()) break;
  }
  if (!fd.ok()) return Error(tr("Discord neběží", "Discord isn't running"));
  Json hello = {{"v", 1}, {"client_id", app_id()}};
  ZV_TRY_STATUS(write_all(fd.get(), write_discord_frame(0, hello)));
  ZV_TRY_STATUS(read_discord_frame(fd.get()));
  socket_ = std::move(fd);
  return {};
}

Status DiscordPresence::set_presence(const std::optional<DiscordActivity>& activity) {
  std::lock_guard lock(mutex_);
  if (stopped_) return Error::stopped();
  // Without a socket nothing is being shown, so a clear succeeds without connecting.
  if (!activity && !socket_.ok()) return {};
  if (!socket_.ok()) ZV_TRY_STATUS(connect_locked());

  Json shown = nullptr;
  if (activity) {
    Clock& c = deps_.clock ? *deps_.clock : real_clock();
    // Taken anew at each call, so showing another activity starts the elapsed time from zero.
    const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(c.wall().time_since_epoch()).count();
    shown = {{"details", activity->details},
             {"state", activity->state},
             {"timestamps", {{"start", start}}},
             {"assets", {{"large_image", kDiscordIconUrl}, {"large_text", "Zarvo Client"}}}};
  }
  Json command = {{"cmd", "SET_ACTIVITY"},
                  {"args", {{"pid", static_cast<int64_t>(::getpid())}, {"activity", std::move(shown)}}},
                  {"nonce", uuid_v4()}};
  Status sent = write_all(socket_.get(), write_discord_frame(1, command));
  if (sent) {
    auto reply = read_discord_frame(socket_.get());
    if (!reply) sent = std::move(reply).error();
  }
  // After a failure the stream may have stopped inside a frame, and the next read would take
  // leftover bytes for a header.
  if (!activity || !sent) socket_.reset();
  return sent;
}

}  // namespace zarvo::integrations
