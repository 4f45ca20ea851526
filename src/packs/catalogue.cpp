/*
 * Installs a modpack from a catalogue: the source is resolved to a download, fetched into a fresh
 * folder, compared with what the catalogue declared and then handed to the archive import. The
 * check sits between download and import, so a file of the wrong size or digest never reaches the
 * import. Once the download has started, each outcome is kept in one result variable while the
 * folder is removed, and is returned after that.
 */
#include "packs/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "commands/job.hpp"
#include "commands/results.hpp"
#include "content/modpack_resolve.hpp"
#include "core/archive.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/module.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "packs/read_helpers.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

using detail::kTarget;

// Walks the name by UTF-8 character, not by byte, so "Můj pack.zip" becomes "M_j_pack.zip" with
// one "_" for the two-byte letter. "../a.zip" first turns into ".._a.zip" and then, without its
// leading dots, into "_a.zip".
std::string safe_archive_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The lead byte's high bits give the length of the sequence; a byte that can't lead one counts
    // as a single character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (len == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_')) out += static_cast<char>(c);
    else out += '_';
    // A sequence cut off by the end of the name is clamped, so i stops exactly at name.size().
    i += std::min(len, name.size() - i);
  }
  // A name of nothing but dots, or an empty one, gives an empty string, which the caller has to
  // replace.
  size_t dots = out.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : out.substr(dots);
}

// Compares the size first, as that needs no reading; both digests are then fed from a single pass
// over the file. A value the catalogue didn't give is skipped.
Status check_modpack_archive(const fs::path& path, const content::ModpackDownload& expected, std::stop_token stop) {
  auto mismatch = [](std::string what) {
    return Error(std::move(what)).context(
        tr("Stažený modpack neodpovídá katalogu", "The downloaded modpack doesn't match the catalogue"));
  };
  std::error_code ec;
  const uint64_t length = fs::file_size(path, ec);
  if (ec) return Error::from_errno(ec.value()).context(path_to_utf8(path));
  if (expected.size && *expected.size != length)
    return mismatch(fmt::format("{} {} != {}", tr("velikost", "size"), length, *expected.size));
  if (!expected.sha1 && !expected.sha512) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(tr("Nelze otevřít", "Couldn't open")).context(path_to_utf8(path));
  digest::Hasher h1(digest::Algo::sha1), h512(digest::Algo::sha512);
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and sets the stream's fail state, yet its bytes still
  // count: 2.5 MiB is hashed as 1, 1 and 0.5 MiB before the loop ends. A stop is noticed between
  // chunks.
  while (in) {
    if (stop.stop_requested()) {
      Error e(tr("Zrušeno", "Canceled"));
      e.canceled = true;
      return e;
    }
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (expected.sha1) h1.update(buf.data(), n);
    if (expected.sha512) h512.update(buf.data(), n);
  }
  // Tells a read error from the normal end of file; without it a partly read file would be
  // reported as a digest mismatch.
  if (in.bad()) return Error(tr("Nelze přečíst", "Couldn't read")).context(path_to_utf8(path));
  if (expected.sha1)
    if (std::string got = h1.finish(); got != *expected.sha1) return mismatch("sha1 " + got + " != " + *expected.sha1);
  if (expected.sha512)
    if (std::string got = h512.finish(); got != *expected.sha512)
      return mismatch("sha512 " + got + " != " + *expected.sha512);
  return {};
}

rt::Task<Result<Imported>> install_modpack_from_source(PacksModule& packs, std::string source, std::string project,
                                                       std::optional<std::string> version, ImportHooks hooks,
                                                       std::string* made) {
  auto resolving = content::resolve_modpack_download(packs.catalogs(), std::move(source), std::move(project), std::move(version));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  std::string name = safe_archive_name(resolved->file_name);
  if (name.empty()) name = "modpack.zip";
  // A folder of this install's own: two installs of one pack never share or
  // remove each other's archive, and a leftover is never imported.
  fs::path folder = packs.data_root() / "cache" / "modpack-download" / unique_suffix();
  net::DownloadTarget target;
  target.url = resolved->url;
  target.path = folder / name;
  // The declared size also caps what the download may bring.
  target.size = resolved->size;
  net::RequestOptions options;
  options.https_only = true;
  options.control = hooks.control;
  auto downloading = net::download_file(packs.http(), target, std::move(options));
  Status got = co_await std::move(downloading);
  // A placeholder that each branch below overwrites. The branches assign instead of returning, so
  // that the clean-up is reached.
  Result<Imported> out = Error("");
  if (!got) {
    out = std::move(got).error().context(tr("Stažení modpacku selhalo", "Downloading the modpack failed"));
  } else {
    // Only the archive the catalogue described is imported.
    auto check = [path = target.path.fs_path(), expected = *resolved, stop = packs.stop_token()] {
      return check_modpack_archive(path, expected, stop);
    };
    // Reading and hashing a whole archive blocks, so it runs apart from the coroutine; the
    // callable owns copies of the path and the expected values.
    Status checked = co_await rt::run_blocking(std::move(check));
    if (!checked) {
      log_warn(kTarget, "modpack {}: {}", resolved->url, checked.error().render());
      out = std::move(checked).error();
    } else {
      auto importing = packs.import_archive(target.path, hooks, made);
      out = co_await std::move(importing);
    }
  }
  auto clean_up = [folder] { return archive::remove_tree(folder); };
  Status removed = co_await rt::run_blocking(std::move(clean_up));
  // A failed removal is logged and doesn't change the outcome of the install.
  if (!removed) log_warn(kTarget, "modpack download left behind: {}", removed.error().render());
  co_return out;
}

}  // namespace zarvo::packs
