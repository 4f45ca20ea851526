/*
 * Turns a downloaded package into the installed program. The install kind decides the route: "deb"
 * and "arch" go to a package manager started through pkexec, while an AppImage is copied beside
 * the running file and renamed over it. Callers first get the file name for the kind, then a
 * private folder to download into, and only then call one of the two installers. Nothing here
 * checks a signature or digest, so that must be done before either installer runs.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "process/process.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::update {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only the last extension is replaced: "App.1.2.AppImage" gives "App.1.2.new". A name with no dot,
// or only a leading one, keeps its whole text, so ".app" gives ".app.new". Staying in the target's
// folder lets the final rename work within one directory.
fs::path staging_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return target.parent_path() / (name + ".new");
  return target.parent_path() / (name.substr(0, dot) + ".new");
}

}  // namespace

std::optional<std::string> package_file(const std::string& kind) {
  if (kind == "deb") return "zarvo-client.deb";
  if (kind == "arch") return "zarvo-client.pkg.tar.zst";
  if (kind == "appimage") return "ZarvoClient.AppImage";
  return std::nullopt;
}

Error cannot_update_itself() {
  return Error(tr("Tuhle instalaci launcher neumí aktualizovat sám, stáhni novou verzi ze stránky",
                  "This install can't update itself, download the new version from the website"));
}

Result<fs::path> make_staging_dir(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_error(FileAction::create_folder, parent, ec);
  std::string tmpl = (parent / "zarvo-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return os_error(FileAction::create_folder, parent, errno);
  // The mask 0077 picks out the group and other bits: 0700 passes, while 0750 leaves 0050 and is
  // refused.
  struct stat st {};
  if (::lstat(tmpl.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0)
    return os_error(FileAction::create_folder, tmpl, EPERM);
  return fs::path(tmpl);
}

rt::Task<Status> install_with_pkexec(fs::path pkexec, std::string kind, fs::path package) {
  const Error missing(tr("Chybí pkexec (polkit), nainstaluj aktualizaci ručně ze stránky",
                         "pkexec (polkit) is missing, install the update by hand from the website"));
  if (!pkexec.is_absolute()) co_return missing;
  proc::Command cmd;
  cmd.program = pkexec.string();
  // Downgrades are allowed because a channel build applies whenever its version differs, even when
  // it is lower.
  if (kind == "deb") cmd.args = {"apt-get", "install", "-y", "--allow-downgrades", package.string()};
  else if (kind == "arch") cmd.args = {"pacman", "-U", "--noconfirm", package.string()};
  else co_return cannot_update_itself();
  auto ran = co_await proc::run(std::move(cmd));
  if (!ran || !ran->status) co_return missing;
  if (!ran->success())
    co_return Error(tr("Instalace se nepovedla nebo jsi ji zrušil", "The install failed or you cancelled it"));
  co_return Status{};
}

Status replace_appimage(const std::optional<std::string>& appimage, const fs::path& package) {
  if (!appimage || appimage->empty()) return cannot_update_itself();
  const fs::path target(*appimage);
  struct stat st {};
  if (!target.is_absolute() || ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return cannot_update_itself();
  const fs::path staged = staging_path(target);
  // A stale stage of an earlier attempt goes (a link there is removed as a link).
  struct stat old {};
  if (::lstat(staged.c_str(), &old) == 0 && ::unlink(staged.c_str()) != 0)
    return os_error(FileAction::remove, staged, errno);
  Fd in{::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return os_error(FileAction::read, package, errno);
  Fd out{::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
  if (out.fd < 0) return os_error(FileAction::write, staged, errno);
  // The error is built as the argument, before unlink runs, so errno still belongs to the call
  // that failed.
  auto fail = [&](Error e) {
    ::unlink(staged.c_str());
    return e;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(FileAction::read, package, errno));
    if (n == 0) break;
    // A write may take fewer bytes than asked: with n = 1000 and 600 written, the next pass sends
    // the remaining 400 from offset 600.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error(FileAction::write, staged, errno));
      off += w;
    }
  }
  // The umask can strip bits from the mode given to open, so it is set again here. The data is
  // synced before the rename exposes it under the target's name.
  if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) return fail(os_error(FileAction::write, staged, errno));
  // Closed by hand because close can still report a write error. Both outcomes reset fd to -1, or
  // the destructor would close that number again.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(os_error(FileAction::write, staged, errno));
  }
  out.fd = -1;
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail(os_error(FileAction::rename, target, errno));
  return {};
}

}  // namespace zarvo::update
