/*
 * Hashes content files, asks Modrinth and CurseForge what they are, and writes the answers into an
 * instance's record. hash_content_files runs hash_file on the blocking pool and returns digests in
 * input order, which identify_untracked_files relies on to pair them with its candidates by index.
 * That function scans the folders, tries Modrinth by SHA-1, sends what is left to CurseForge by
 * fingerprint, and gathers the entries in memory until one update at the end.
 * identify_untracked_content needs neither scan nor hashing, since its caller brings paths with
 * their SHA-1. In both, the network requests are over before the record is opened for change.
 */
#include "content/identify.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>

#include "content/curseforge.hpp"
#include "content/modrinth.hpp"
#include "content/names.hpp"
#include "content/services.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

namespace asio = rt::asio;

// Files up to this size are read once: each piece is hashed while it is in
// the cache and its fingerprint bytes packed into a buffer of the thread's,
// which is hashed at the end. Bigger ones count those bytes in that pass and
// are read a second time for the fingerprint, rather than held.
constexpr uint64_t kInMemory = uint64_t{64} << 20;
// One read: large enough that the system calls cost nothing beside the
// hashing, small enough to stay in the core's cache for the second look.
constexpr size_t kReadPiece = size_t{1} << 20;
// Project ids sent in one request: 250 valid ids go out as batches of 100, 100 and 50.
constexpr size_t kProjectBatch = 100;

struct ContentFolder {
  std::string_view folder;
  std::string_view kind;
};
// This table drives both the disk scan and the mapping from a path's folder to the kind stored in
// an entry, so a new content folder has to be added here to be seen by either.
constexpr ContentFolder kFolders[] = {{"mods", "mod"}, {"resourcepacks", "resourcepack"}, {"shaderpacks", "shader"}};

std::optional<std::string_view> kind_of_folder(std::string_view folder) {
  for (const auto& f : kFolders)
    if (f.folder == folder) return f.kind;
  return std::nullopt;
}

// Reads the file piece by piece, feeding SHA-1 and the fingerprint filter from the same buffer.
// Called from several pool threads at once, so it shares nothing but thread_local buffers.
Result<FileDigests> hash_file(const fs::path& path, const std::stop_token& stop) {
  const auto fail = [&](int err) { return os_error(FileAction::read, path, err); };
  // open() takes a C string and would stop at an embedded NUL, reading a different file than the
  // one named, so such a path is refused first.
  if (has_nul(path)) return fail(EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // never waits on a pipe
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return fail(err);
  }
  // Declared only after the checks above, which close the descriptor by hand. From here on each
  // return, error or not, closes it through this destructor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The size seen now picks the method for the whole read, even if the file grows meanwhile. A
  // file of exactly 67108864 bytes is still packed; one byte more takes the counting path.
  const bool packed = static_cast<uint64_t>(st.st_size) <= kInMemory;
  // Both buffers belong to the pool thread and are reused from file to file;
  // they only grow, so no byte of them is cleared again.
  thread_local std::unique_ptr<char[]> piece;
  thread_local std::string kept;
  if (!piece) piece = std::make_unique<char[]>(kReadPiece);
  digest::Hasher sha1(digest::Algo::sha1);
  uint64_t have = 0, kept_n = 0;
  for (;;) {
    // Asked once per piece, so a stop request waits for at most one read of 1 MiB and its hashing.
    if (stop.stop_requested()) return Error::stopped();
    ssize_t n = ::read(fd, piece.get(), kReadPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    const size_t len = static_cast<size_t>(n);
    // The size reported is what was really read and hashed, not the length fstat gave at the
    // start.
    have += len;
    sha1.update(piece.get(), len);
    if (packed) {
      // The file may have grown while read.
      if (kept.size() < kept_n + len) kept.resize(std::max<size_t>(kept_n + len, static_cast<size_t>(st.st_size)));
      // Packed bytes are appended after those of earlier pieces. The call returns how many it
      // wrote, at most len, which is the room ensured above.
      kept_n += digest::pack_fingerprint_bytes(piece.get(), len, kept.data() + kept_n);
    } else {
      kept_n += digest::fingerprint_kept_count(piece.get(), len);
    }
  }
  FileDigests out;
  out.sha1 = sha1.finish();
  out.size = have;
  if (packed) {
    // Only the first kept_n bytes count: the buffer may be longer and still hold the tail of a
    // bigger file hashed earlier on this thread.
    out.fingerprint = digest::fingerprint_of_packed(kept.data(), kept_n);
  } else {
    auto fp = digest::file_fingerprint_counted(path, kept_n, stop);
    if (!fp) return std::move(fp).error();
    out.fingerprint = *fp;
  }
  return out;
}

// One file of the content folders without an entry.
struct Candidate {
  std::string key;
  std::string file;  // as on disk
  std::string kind;
  fs::path path;
};

std::vector<Candidate> untracked_candidates(const fs::path& game, const TrackedRecord& record) {
  std::vector<Candidate> out;
  for (const auto& f : kFolders) {
    std::error_code ec;
    // A folder that is missing or can't be opened sets ec, so the loop ends with no candidates
    // from it instead of an exception. An error while stepping on ends that folder the same way,
    // and the next folder starts with a fresh code.
    for (fs::directory_iterator it(game / std::string(f.folder), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string base = content_base_name(name);
      // A base of just ".jar" has size 4 and is refused, while "a.jar" has 5 and passes, so there
      // must be something before the suffix.
      if (!is_content_file_name(name) || base.size() <= 4 || !(base.ends_with(".jar") || base.ends_with(".zip")))
        continue;
      std::error_code sec;
      if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
      std::string key = tracked_key(f.folder, name);
      if (record.count(key)) continue;
      out.push_back({std::move(key), name, std::string(f.kind), it->path()});
    }
  }
  // Directory order is unspecified; sorting by path makes the order of requests and results
  // repeatable.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  return out;
}

// The projects of Modrinth versions, fetched in batches; a batch that fails
// is passed over (its files are recorded with their file names as titles).
rt::Task<void> fetch_project_batch(const Catalogs& catalogs, std::vector<std::string> batch, std::map<std::string, Json>* out) {
  auto reply = co_await modrinth_projects(catalogs, std::move(batch));
  if (!reply || !reply->is_array()) co_return;
  for (const Json& p : *reply)
    if (const std::string* id = json_text_ptr(p, "id")) (*out)[*id] = p;
}

// Ids come in a set, so each project is asked for once however many files belong to it. Batches
// are awaited one after another, which lets them fill the same map without a lock. A project
// absent from the result simply was not delivered.
rt::Task<std::map<std::string, Json>> modrinth_projects_of(Catalogs catalogs, std::set<std::string> ids) {
  std::map<std::string, Json> out;
  std::vector<std::string> batch;
  for (const std::string& id : ids) {
    if (!is_valid_catalog_id(id)) continue;
    batch.push_back(id);
    // std::exchange hands the full batch over and leaves an empty one to fill again.
    if (batch.size() == kProjectBatch) co_await fetch_project_batch(catalogs, std::exchange(batch, {}), &out);
  }
  if (!batch.empty()) co_await fetch_project_batch(catalogs, std::move(batch), &out);
  co_return out;
}

// Builds an entry from a version and, when it was fetched, its project. No sha1 is set here, so
// the installer's commit_file can't prove such a file unchanged and sets it aside instead of
// deleting it.
Tracked modrinth_entry(const Json& version, const std::map<std::string, Json>& projects, std::string_view kind,
                       const std::string& file) {
  Tracked t;
  t.source = "modrinth";
  t.projectId = json_text(version, "project_id");
  t.versionId = json_text(version, "id");
  t.versionNumber = json_text(version, "version_number");
  t.kind = std::string(kind);
  auto p = projects.find(t.projectId);
  const Json* project = p == projects.end() ? nullptr : &p->second;
  std::optional<std::string> title = project ? json_opt_text(*project, "title") : std::nullopt;
  t.title = title ? *title : file;
  t.iconUrl = project ? json_text(*project, "icon_url") : std::string();
  return t;
}

Error catalogue_warning(std::string_view catalogue, const Error& error) {
  Error e = error;
  e.add_context(tr(fmt::format("{} soubory nerozpoznal", catalogue),
                   fmt::format("{} could not identify the files", catalogue)));
  return e;
}

}  // namespace

rt::Task<Result<std::vector<FileDigests>>> hash_content_files(std::vector<fs::path> files) {
  // Shared ownership lets the copyable std::function hold the state. The results are sized before
  // any lane starts, so the vector never reallocates and each lane writes only its own slot.
  struct Shared {
    std::vector<fs::path> files;
    std::vector<std::optional<Result<FileDigests>>> results;
  };
  auto sh = std::make_shared<Shared>();
  sh->files = std::move(files);
  sh->results.resize(sh->files.size());
  // The first failure stops the other lanes early.
  // (Named before it is awaited: g++ 12 destroys temporaries inside a
  // co_await expression twice.)
  std::function<bool(size_t, std::stop_token)> hash_one = [sh](size_t i, std::stop_token stop) {
    sh->results[i] = hash_file(sh->files[i], stop);
    return sh->results[i]->ok();
  };
  co_await rt::for_each_blocking(sh->files.size(), std::move(hash_one));

  std::vector<FileDigests> out;
  out.reserve(sh->results.size());
  for (auto& r : sh->results) {
    if (r && !*r) co_return std::move(*r).error();
  }
  // With no error found above, the digests are moved out by index, so out[i] belongs to files[i].
  // The double dereference needs each slot to be filled.
  for (auto& r : sh->results) out.push_back(std::move(**r));
  co_return out;
}

rt::Task<Status> identify_untracked_content(Catalogs catalogs, TrackedStore& tracked, std::string instance_id,
                                            std::vector<FileSha1> pairs) {
  if (pairs.empty()) co_return Status{};
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  // Modrinth keys its reply by lower-case digests; a pack index may spell
  // them in upper case. A text that is no SHA-1 at all is left out rather
  // than failing every other file.
  std::vector<FileSha1> kept;
  kept.reserve(pairs.size());
  for (FileSha1& p : pairs) {
    if (p.sha1.size() != 40) continue;
    bool hex = true;
    for (char& c : p.sha1) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The flag stays false once a character is no hex digit. Lower-casing goes on regardless,
      // which does no harm, as the pair is then dropped.
      hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    }
    if (hex) kept.push_back(std::move(p));
  }
  pairs = std::move(kept);
  std::vector<std::string> hashes;
  hashes.reserve(pairs.size());
  for (const FileSha1& p : pairs) hashes.push_back(p.sha1);
  auto reply = co_await modrinth_version_files(catalogs, std::move(hashes), "sha1");
  if (!reply) co_return std::move(reply).error();
  if (!reply->is_object()) co_return Status{};

  // A set, so two files of the same project lead to one lookup.
  std::set<std::string> project_ids;
  for (const auto& [hash, version] : reply->items())
    if (const std::string* pid = json_text_ptr(version, "project_id")) project_ids.insert(*pid);
  const std::map<std::string, Json> projects = co_await modrinth_projects_of(catalogs, project_ids);

  const Json& versions = *reply;
  // The callback only matches data already fetched. The references it captures live in this
  // coroutine's frame and outlast the call.
  co_return tracked.update(instance_id, [&](TrackedRecord& record) {
    for (const FileSha1& p : pairs) {
      auto v = versions.find(p.sha1);
      if (v == versions.end()) continue;
      // Split at the first slash: "mods/a.jar" gives "mods" and "a.jar", while "mods/sub/a.jar"
      // leaves "sub/a.jar" for the name check to judge. A path without a slash names no folder and
      // is passed over.
      const size_t slash = p.path.find('/');
      if (slash == std::string::npos) continue;
      const auto kind = kind_of_folder(std::string_view(p.path).substr(0, slash));
      const std::string file = p.path.substr(slash + 1);
      if (!kind || !is_content_file_name(file)) continue;
      // Assignment replaces an existing entry, unlike the emplace in identify_untracked_files:
      // here the caller states what the file is.
      record[tracked_key(p.path.substr(0, slash), file)] = modrinth_entry(*v, projects, *kind, file);
    }
    return Status{};
  });
}

rt::Task<Result<IdentifyReport>> identify_untracked_files(Catalogs catalogs, TrackedStore& tracked, std::string instance_id) {
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  const fs::path game = tracked.game_dir(instance_id);
  TrackedStore* store = &tracked;
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto scan_job = [store, game, instance_id] { return untracked_candidates(game, store->load(instance_id)); };
  // Walking the folders and loading the record are blocking work, so they run on the pool and not
  // on the coroutine's own thread.
  std::vector<Candidate> files = co_await rt::run_blocking(std::move(scan_job));
  IdentifyReport report;
  report.untracked = files.size();
  if (files.empty()) co_return report;

  std::vector<fs::path> paths;
  for (const Candidate& c : files) paths.push_back(c.path);
  auto digests_r = co_await hash_content_files(std::move(paths));
  if (!digests_r) co_return std::move(digests_r).error();
  const std::vector<FileDigests>& digests = *digests_r;

  std::map<std::string, Tracked> found;  // by key
  std::optional<Error> first_failure;
  size_t failures = 0;

  // Modrinth: every file by SHA-1, in one request.
  std::vector<std::string> hashes;
  for (const FileDigests& d : digests) hashes.push_back(d.sha1);
  auto mr = co_await modrinth_version_files(catalogs, std::move(hashes), "sha1");
  if (!mr) {
    Error w = catalogue_warning("Modrinth", mr.error());
    report.warnings.push_back(w.render());
    first_failure = std::move(w);
    ++failures;
  } else if (mr->is_object()) {
    std::set<std::string> project_ids;
    for (const FileDigests& d : digests)
      if (const std::string* pid = json_text_ptr(json_member(*mr, d.sha1), "project_id")) project_ids.insert(*pid);
    const std::map<std::string, Json> projects = co_await modrinth_projects_of(catalogs, project_ids);
    for (size_t i = 0; i < files.size(); ++i) {
      // A digest Modrinth gave no version for yields no object here; that file stays out of found
      // and goes on to CurseForge.
      const Json& v = json_member(*mr, digests[i].sha1);
      if (!v.is_object()) continue;
      found[files[i].key] = modrinth_entry(v, projects, files[i].kind, files[i].file);
      ++report.modrinth;
    }
  }

  // CurseForge: the rest by fingerprint, in one request.
  std::vector<uint32_t> fingerprints;
  for (size_t i = 0; i < files.size(); ++i)
    if (!found.count(files[i].key)) fingerprints.push_back(digests[i].fingerprint);
  // One when Modrinth named each file, otherwise two. If Modrinth failed, found is empty and the
  // files all go to CurseForge, so a Modrinth failure always comes with a count of two.
  const size_t asked = fingerprints.empty() ? 1 : 2;
  if (!fingerprints.empty()) {
    auto cr = co_await curseforge_fingerprint_matches(catalogs, std::move(fingerprints));
    if (!cr) {
      Error w = catalogue_warning("CurseForge", cr.error());
      report.warnings.push_back(w.render());
      if (!first_failure) first_failure = std::move(w);
      ++failures;
    } else {
      std::unordered_map<uint32_t, const Json*> by_fingerprint;
      std::set<uint64_t> mod_ids;
      for (const Json& match : json_member(*cr, "exactMatches")) {
        const Json& file = json_member(match, "file");
        auto fp = json_opt_u64(file, "fileFingerprint");
        auto mod = json_opt_u64(file, "modId");
        // The range check comes before the cast, which would otherwise wrap: 4294967297 would turn
        // into fingerprint 1 and match a wrong file.
        if (!fp || !mod || *fp > UINT32_MAX) continue;
        // The map points into the reply cr, which must stay unchanged until the entries are built.
        // For a repeated fingerprint the first match is kept.
        by_fingerprint.emplace(static_cast<uint32_t>(*fp), &file);
        mod_ids.insert(*mod);
      }
      std::unordered_map<uint64_t, Json> mods;
      if (!mod_ids.empty()) {
        // This request only supplies names and icons. If it fails, mods stays empty, the file name
        // becomes the title, and no warning is added.
        auto mr2 = co_await curseforge_mods(catalogs, std::vector<uint64_t>(mod_ids.begin(), mod_ids.end()));
        if (mr2 && mr2->is_array())
          for (const Json& m : *mr2)
            if (auto mid = json_opt_u64(m, "id")) mods[*mid] = m;
      }
      for (size_t i = 0; i < files.size(); ++i) {
        if (found.count(files[i].key)) continue;
        // Looked up per file, so two local copies with the same fingerprint both get an entry from
        // the one match.
        auto hit = by_fingerprint.find(digests[i].fingerprint);
        if (hit == by_fingerprint.end()) continue;
        const Json& file = *hit->second;
        Tracked t;
        t.source = "curseforge";
        const uint64_t mod_id = json_opt_u64(file, "modId").value_or(0);
        t.projectId = std::to_string(mod_id);
        t.versionId = std::to_string(json_opt_u64(file, "id").value_or(0));
        t.versionNumber = json_text(file, "displayName");
        t.kind = files[i].kind;
        auto m = mods.find(mod_id);
        std::optional<std::string> name = m == mods.end() ? std::nullopt : json_opt_text(m->second, "name");
        t.title = name ? *name : files[i].file;
        if (m != mods.end()) t.iconUrl = json_text(json_member(m->second, "logo"), "thumbnailUrl");
        found[files[i].key] = std::move(t);
        ++report.curseforge;
      }
    }
  }
  // With two catalogues asked, one failure leaves a report with a warning and only two make an
  // error. Modrinth's is the one returned, since it was stored first.
  if (failures == asked && first_failure) co_return std::move(*first_failure);
  if (found.empty()) co_return report;

  // The job gets a pointer instead of a copy of the map. That holds because found lives in this
  // coroutine's frame, which waits for the job to end.
  const auto* found_ptr = &found;
  auto save_job = [store, instance_id, found_ptr] {
    return store->update(instance_id, [&](TrackedRecord& record) {
      // Someone may have installed one of these meanwhile: theirs stays.
      for (const auto& [key, t] : *found_ptr) record.emplace(key, t);
      return Status{};
    });
  };
  Status saved = co_await rt::run_blocking(std::move(save_job));
  if (!saved) co_return std::move(saved).error();
  co_return report;
}

}  // namespace zarvo::content
