/*
 * Turns pack archives, catalogue modpacks, share codes and Lunar profiles into game instances, and
 * writes instances out as packs or codes. An archive is unpacked into a scratch folder, its index
 * file decides the format, and that format's importer reads the index, creates the instance,
 * brings in the content and then copies the overrides. Own exports and share codes meet in one
 * routine that installs from a pack spec. ImportHooks carry what differs between a foreground
 * call, reported through its job, and a background one, reported through a download-list entry.
 * Once the instance exists, a failure leaves it in place.
 */
#include "packs/module.hpp"

#include <fmt/format.h>

#include <limits>
#include <functional>
#include <stdexcept>
#include <stop_token>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/module_work.hpp"
#include "commands/results.hpp"
#include "commands/save_targets.hpp"
#include "core/paths.hpp"
#include "content/identify.hpp"
#include "content/tracked.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "instances/module.hpp"
#include "logger/log.hpp"
#include "commands/events.hpp"
#include "contract/event_names.hpp"
#include "content/modrinth.hpp"
#include "contract/args/downloads.hpp"
#include "contract/args/modpacks.hpp"
#include "downloads/downloads.hpp"
#include "packs/catalogue.hpp"
#include "packs/export.hpp"
#include "packs/formats.hpp"
#include "packs/lunar.hpp"
#include "packs/mrpack.hpp"
#include "packs/shared_pack.hpp"
#include "packs/pack_files.hpp"
#include "packs/read_helpers.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

using detail::kTarget;

namespace {

// Index files at the root of an unpacked archive, in the order that decides
// its kind.
enum class Kind { own_export, mrpack, dawn, curseforge, unknown };

// The first name found wins, so an archive with both modrinth.index.json and manifest.json is read
// as an mrpack. With ec passed, a lookup that fails counts as a missing file instead of throwing.
Kind detect(const fs::path& root) {
  std::error_code ec;
  static constexpr std::pair<const char*, Kind> kOrder[] = {{"zarvo.json", Kind::own_export},
                                                            {"torvane.json", Kind::own_export},
                                                            {"modrinth.index.json", Kind::mrpack},
                                                            {"dawnpack.json", Kind::dawn},
                                                            {"manifest.json", Kind::curseforge}};
  for (const auto& [name, kind] : kOrder)
    if (fs::exists(root / name, ec)) return kind;
  return Kind::unknown;
}

// Refuses, before anything is unpacked, an archive whose index document at
// the root would be larger than a pack's index can be: a few hundred
// kilobytes of zip can otherwise unpack to a document of hundreds of
// megabytes that takes gigabytes to parse.
Status check_index_sizes(const fs::path& archive) {
  // Only the declared sizes are read here; the unpack that follows judges
  // the archive against every limit.
  archive::Limits listing;
  // With these two at their maximum the listing does not stop early over total size or compression
  // ratio, so the index entries are reached and a pack gets the clearer message below.
  listing.max_total_bytes = std::numeric_limits<uint64_t>::max();
  listing.max_ratio = std::numeric_limits<uint64_t>::max();
  return archive::for_each_entry(archive, listing, [](const archive::Entry& e) -> Status {
    static constexpr std::string_view kIndexNames[] = {"zarvo.json", "torvane.json", "modrinth.index.json",
                                                       "dawnpack.json", "manifest.json"};
    // Folders and links are no index documents, and a document of exactly the limit still passes.
    if (e.type != archive::EntryType::file || e.size <= detail::kMaxPackDocumentBytes) return {};
    std::string_view name = e.name;
    // "./manifest.json" names the same root file as "manifest.json", so the prefix is dropped
    // before comparing. Names are compared whole, so "overrides/manifest.json" is not held to this
    // limit.
    if (name.starts_with("./")) name.remove_prefix(2);
    for (std::string_view index : kIndexNames)
      if (name == index)
        return Error(fmt::format(fmt::runtime(tr("Popis modpacku {} je příliš velký (nejvýš {} MB)",
                                                 "The modpack's {} is too large (at most {} MB)")),
                                 index, detail::kMaxPackDocumentBytes >> 20));
    return {};
  });
}

// A stop asked by either of two: the job an import runs in (the token
// run_blocking hands its body, requested when the job is cancelled) or the
// module's own stop.
class EitherStop {
 public:
  // Each callback captures this, so the object has to stay where it was built; the stop_callback
  // members, which can be neither copied nor moved, see to that. A token that was already stopped
  // runs its callback inside this constructor, and token() is then stopped from the start.
  EitherStop(const std::stop_token& job, const std::stop_token& module)
      : on_job_(job, [this] { source_.request_stop(); }), on_module_(module, [this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Declared ahead of the callbacks on purpose: members are built in this order and destroyed in
  // reverse, so the source exists whenever a callback runs.
  std::stop_source source_;
  std::stop_callback<std::function<void()>> on_job_;
  std::stop_callback<std::function<void()>> on_module_;
};

// Copies an override folder of the pack into the game folder; links in the
// pack are skipped and none already there is written through. A stop ends it
// between files (what was copied stays, as with any failed import).
Status copy_overrides(const fs::path& from, const fs::path& game_dir, std::stop_token stop) {
  std::error_code ec;
  // A pack need not have an override folder; a missing one copies nothing and counts as success.
  if (!fs::is_directory(from, ec)) return {};
  CopyControl control;
  control.stop = std::move(stop);
  return copy_dir_recursive(from, game_dir, control);
}

// Discards the scratch folder however the import ends, also by an exception
// (its job cancelled), where no later step may await.
struct ScratchGuard {
  std::function<void(const fs::path&)> discard;
  fs::path path;
  // A destructor cannot co_await, so discard must not need to. discard_scratch fits because it
  // only renames the folder and hands the slow removal to the module's scope.
  ~ScratchGuard() { discard(path); }
};

// Scratch folders moved aside to be removed: "trash-" and a unique suffix.
constexpr std::string_view kTrashPrefix = "trash-";

std::string downloading_label() { return tr("Stahuji modpack", "Downloading modpack"); }

// The pack's listed files, once each is known to land under the game folder
// without passing a link: into the download-list entry of a background
// import, else with per-file progress under the import's task.
rt::Task<Status> fetch_listed_files(net::HttpClient& http, std::vector<net::DownloadTarget> targets, const fs::path& game_dir,
                                    const ImportHooks& hooks, std::string id) {
  // Every target is checked before the first download starts, so one path through a link fails the
  // whole batch with nothing fetched.
  for (auto& t : targets) {
    if (Status s = no_link_below(game_dir, t.path); !s) co_return std::move(s).error();
    // One flush of the game folder's file system after the batch rather than
    // an fsync per file: hundreds of small mods otherwise wait on the disk
    // one by one. The import reports success only after that flush.
    t.batch_durable = true;
  }
  Status fetched;
  // With an entry the bytes are counted into the download list. Otherwise on_file stays empty
  // unless someone listens for progress, and hooks.control carries the cancel.
  if (hooks.entry) {
    fetched = co_await download_pack_files_into(http, std::move(targets), *hooks.entry);
  } else {
    FileProgress on_file;
    // The callback is moved into the download, so it holds its own copies of the progress
    // function, the id and the label instead of references into this frame.
    if (hooks.progress)
      on_file = [progress = hooks.progress, id = std::move(id), label = downloading_label()](uint64_t done,
                                                                                             uint64_t total) {
        progress(id, label, done, total);
      };
    fetched = co_await download_pack_files(http, std::move(targets), std::move(on_file), hooks.control);
  }
  // A failed batch returns without the flush, since it reports no success that would have to last.
  if (!fetched) co_return fetched;
  auto flush = [game_dir] {
    std::error_code ec;
    // When no file was written the game folder may not exist yet; then there is nothing to flush.
    if (!fs::is_directory(game_dir, ec)) return Status{};
    return zarvo::sync_file_system(game_dir);
  };
  co_return co_await rt::run_blocking(std::move(flush));
}

// A cancel honoured between steps of an import (the instance made so far stays).
Error canceled_import() {
  Error e(tr("Zrušeno", "Canceled"));
  e.canceled = true;
  return e;
}

}  // namespace

// "/tmp/Sky.mrpack" gives "Sky". A path ending in a separator or in ".." names no file and gives
// an empty text.
std::string pack_fallback_name(const fs::path& archive) {
  fs::path last = archive.filename();
  if (last.empty() || last == "..") return {};
  return path_to_utf8(archive.stem());
}

PacksModule::PacksModule(PacksDeps deps) : deps_(deps) {
  if (!deps_.http) throw std::invalid_argument("the modpacks need an HTTP client");
  // The data root is passed as a function, not as a value, so it can be asked of the store when
  // needed. The function holds the bare store pointer, so the store must outlive the save targets.
  if (!deps_.save_targets && deps_.store)
    deps_.save_targets = std::make_shared<SaveTargets>([store = deps_.store] { return store->data_root(); },
                                                       [] { return product_config_dir(); });
}

// The hooks keep a bare pointer to the job and must not outlive it; the commands below hold to
// this by awaiting the import within the job's own body. entry stays unset, which sends
// fetch_listed_files down its per-file progress path.
ImportHooks foreground_hooks(Job& job) {
  ImportHooks hooks;
  Job* j = &job;
  hooks.progress = [j](std::string_view task, std::string_view label, uint64_t done, uint64_t total) {
    // Importers pass the new instance's id as the task. It is set again only when it differs, as
    // this runs for each progress step.
    if (j->task() != task) j->set_task(std::string(task));
    j->progress(label, done, total);
  };
  hooks.job = j;
  hooks.control = net::make_control();
  hooks.instance_made = [j](const std::string& id) { j->set_task(id); };
  return hooks;
}

// Unpacks the archive and hands the scratch folder to the importer of its kind. made, when given,
// receives the instance's id as soon as there is one, so the caller learns of an instance even if
// a later step fails or throws. The string it points to must live until the task has ended.
rt::Task<Result<Imported>> PacksModule::import_archive(fs::path archive, ImportHooks hooks, std::string* made) {
  // A running import's folder starts with "import-" and is given the "trash-" name only when
  // discarded, so the sweep in start(), which looks for "trash-" alone, passes over it.
  fs::path scratch = deps_.store->data_root() / "cache" / ("import-" + unique_suffix());
  // Set up before the unpack, so a half-unpacked archive is discarded as well.
  ScratchGuard guard{[this](const fs::path& p) { discard_scratch(p); }, scratch};
  auto unpack = [archive, scratch, module_stop = scope_.stop_token()](std::stop_token job_stop) -> Status {
    // Built inside the body because it ties the job's token, known only here, to the module's
    // token captured outside.
    EitherStop stop(job_stop, module_stop);
    std::error_code ec;
    fs::create_directories(scratch.parent_path(), ec);
    // A path from the command line or the page: a FIFO or a device would
    // block the unpack or never end.
    if (Status regular = check_regular_file(archive); !regular)
      return std::move(regular).error().context(path_to_utf8(archive));
    if (Status sized = check_index_sizes(archive); !sized) return sized;
    return archive::extract(archive, scratch, {}, stop.token());
  };
  Status unpacked = co_await rt::run_blocking(std::move(unpack));
  if (!unpacked)
    co_return std::move(unpacked).error().context(
        tr("Soubor není platný modpack (zip)", "The file isn't a valid modpack (zip)"));

  std::string fallback = pack_fallback_name(archive);
  // Only a starting value: each case of the switch replaces it.
  Result<Imported> out = Error("");
  switch (detect(scratch)) {
    case Kind::mrpack: {
      // The task gets a name before it is awaited, here and in the other importers, for the reason
      // given above register_commands.
      auto branch = import_mrpack(scratch, fallback, hooks, made);
      out = co_await std::move(branch);
      break;
    }
    case Kind::own_export: {
      auto branch = import_own_export(scratch, hooks, made);
      out = co_await std::move(branch);
      break;
    }
    case Kind::dawn: {
      auto branch = import_dawn(scratch, fallback, hooks, made);
      out = co_await std::move(branch);
      break;
    }
    case Kind::curseforge: {
      auto branch = import_curseforge(scratch, fallback, hooks, made);
      out = co_await std::move(branch);
      break;
    }
    case Kind::unknown:
      out = Error(tr("Neznámý formát — podporuji .mrpack, CurseForge .zip, Dawn .dawnpack a Zarvo export",
                     "Unknown format — supported are .mrpack, CurseForge .zip, Dawn .dawnpack and Zarvo exports"));
      break;
  }
  co_return out;
}

// Moves the folder aside under a trash name and removes it in the background. A rename within one
// folder takes little time however large the tree is, so the destructor of ScratchGuard can call
// this.
void PacksModule::discard_scratch(const fs::path& scratch) {
  fs::path aside = scratch.parent_path() / (std::string(kTrashPrefix) + unique_suffix());
  std::error_code ec;
  fs::rename(scratch, aside, ec);
  // The folder was never made or is already gone, so there is nothing to remove.
  if (ec == std::errc::no_such_file_or_directory) return;
  // Any other failed rename leaves the folder where it was, and it is then removed under its old
  // name.
  if (ec) aside = scratch;
  // The work captures the path by value and nothing of the module. A removal cut short by a stop
  // is not logged as a failure; a folder that was moved aside keeps its trash name, so start()
  // finds it again.
  bool queued = scope_.post_blocking([aside](std::stop_token stop) {
    Status removed = archive::remove_tree(aside, stop);
    if (!removed && !stop.stop_requested())
      log_warn(kTarget, "import: scratch folder left behind: {}", removed.error().render());
  });
  if (!queued) log_info(kTarget, "import: scratch folder {} is removed at the next start", path_to_utf8(aside));
}

// Removes the trash folders an earlier run did not get to. The work is posted to the scope, so
// starting does not wait for the disk, and a missing cache folder simply gives an empty list.
void PacksModule::start() {
  const fs::path cache = deps_.store->data_root() / "cache";
  scope_.post_blocking([cache](std::stop_token stop) {
    std::error_code ec;
    // The paths are collected first and removed afterwards, because what a directory_iterator
    // yields while entries of its folder are being deleted is unspecified.
    std::vector<fs::path> left;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(kTrashPrefix)) left.push_back(it->path());
    for (const fs::path& p : left) {
      if (stop.stop_requested()) return;
      if (Status removed = archive::remove_tree(p, stop); !removed && !stop.stop_requested())
        log_warn(kTarget, "import: scratch folder left behind: {}", removed.error().render());
    }
  });
}

// Reads the index, creates the instance, downloads the listed files, looks them up on Modrinth and
// copies the two override folders. The instance comes before the files because their target paths
// lie in its game folder.
rt::Task<Result<Imported>> PacksModule::import_mrpack(fs::path scratch, std::string fallback, ImportHooks hooks,
                                                      std::string* made) {
  auto read_index = [file = scratch / "modrinth.index.json"] { return detail::read_pack_document(file); };
  auto index = co_await rt::run_blocking(std::move(read_index));
  if (!index) co_return std::move(index).error();
  // The number of entries is judged before the instance is made, so a refused pack leaves nothing
  // behind.
  if (Status counted = detail::check_entry_count(detail::member(*index, "files")); !counted)
    co_return std::move(counted).error();
  auto spec = read_mrpack_instance(*index, fallback);
  if (!spec) co_return std::move(spec).error();

  // The last point where a cancel leaves no instance; the check further down returns with the
  // instance already in the store.
  if (hooks.control && hooks.control->canceled()) co_return canceled_import();
  auto created = co_await create_instance(*spec);
  if (!created) co_return std::move(created).error();
  Imported result{*created, {}};
  const std::string id = result.instance.id;
  // Set ahead of every step that can still fail, so the caller can announce the instance whatever
  // follows.
  if (made) *made = id;
  fs::path game_dir = deps_.store->game_dir(id);

  MrpackFiles files = mrpack_files(*index, game_dir);
  detail::report_problems("mrpack", files.problems);
  // Files the index reader left out do not fail the import; they travel to the user in the result.
  result.problems = files.problems;
  auto fetching = fetch_listed_files(*deps_.http, std::move(files.targets), game_dir, hooks, id);
  Status fetched = co_await std::move(fetching);
  if (!fetched) co_return std::move(fetched).error();

  const content::Catalogs named = catalogs();
  // Ties the downloaded files to their catalogue entries. The files are already in place, so a
  // failed lookup is only logged and the import goes on.
  Status identified = co_await content::identify_untracked_content(named, *deps_.tracked, id, std::move(files.pairs));
  if (!identified) log_warn(kTarget, "mrpack: couldn't look the files up on Modrinth: {}", identified.error().render());

  if (hooks.control && hooks.control->canceled()) co_return canceled_import();
  auto copy_both = [scratch, game_dir, module_stop = scope_.stop_token()](std::stop_token job_stop) {
    EitherStop stop(job_stop, module_stop);
    // The order follows the mrpack format, in which client-overrides is laid over overrides.
    if (Status s = copy_overrides(scratch / "overrides", game_dir, stop.token()); !s) return s;
    return copy_overrides(scratch / "client-overrides", game_dir, stop.token());
  };
  Status copied = co_await rt::run_blocking(std::move(copy_both));
  if (!copied) co_return std::move(copied).error();
  if (hooks.progress) hooks.progress(id, "", 1, 0);
  co_return result;
}

// Shared by the mrpack, CurseForge and Dawn importers. Fields that PackInstance does not supply
// keep the defaults of Instance, apart from the fixed icon.
rt::Task<Result<instances::Instance>> PacksModule::create_instance(const PackInstance& spec) {
  instances::Instance inst;
  inst.name = spec.name;
  inst.icon = "modpack";
  inst.mcVersion = spec.mcVersion;
  inst.loader = spec.loader;
  inst.loaderVersion = spec.loaderVersion;
  inst.jvmArgs = spec.jvmArgs;
  instances::InstanceStore* store = deps_.store;
  // The lambda holds its own copy of inst, and the store does its file work on a blocking thread
  // instead of the one the coroutine runs on.
  auto make_instance = [store, inst] { return store->create(inst); };
  co_return co_await rt::run_blocking(std::move(make_instance));
}

// The manifest names its content by project and file id only, so there are no download targets to
// fetch as a batch. Each file goes through the installer in turn, and progress counts files
// instead of bytes.
rt::Task<Result<Imported>> PacksModule::import_curseforge(fs::path scratch, std::string fallback, ImportHooks hooks,
                                                          std::string* made) {
  auto read_manifest = [file = scratch / "manifest.json"] { return detail::read_pack_document(file); };
  auto manifest = co_await rt::run_blocking(std::move(read_manifest));
  if (!manifest) co_return std::move(manifest).error();
  if (Status counted = detail::check_entry_count(detail::member(*manifest, "files")); !counted)
    co_return std::move(counted).error();
  auto spec = read_curseforge_instance(*manifest, fallback);
  if (!spec) co_return std::move(spec).error();
  auto created = co_await create_instance(*spec);
  if (!created) co_return std::move(created).error();
  Imported result{*created, {}};
  const std::string id = result.instance.id;
  if (made) *made = id;

  auto files = curseforge_files(*manifest, result.problems);
  const uint64_t n = files.size();
  std::string label = downloading_label();
  for (uint64_t i = 0; i < n; ++i) {
    if (hooks.progress) hooks.progress(id, label, i, n);
    if (hooks.control && hooks.control->canceled()) co_return canceled_import();
    // An empty slot is an element with bad ids, already named in result.problems by
    // curseforge_files. It keeps its place, so i of n still matches the manifest's list.
    if (!files[i]) continue;
    const auto& f = *files[i];
    // The installer takes the job by reference, so without one no file can be installed and the
    // import ends here.
    if (!hooks.job) co_return Error("curseforge pack: no job to install through");
    auto installing =
        deps_.installer->install_projects(id, "curseforge", f.project, instances::ContentKind::Mod, f.file, *hooks.job);
    auto report = co_await std::move(installing);
    // One file that cannot be installed becomes a problem for the user, and the loop goes on with
    // the rest.
    if (!report) {
      result.problems.push_back(fmt::format("CurseForge {}/{}: {}", f.project, f.file, report.error().render()));
      continue;
    }
    // An install can succeed and still have skipped something or left a file to be fetched by
    // hand; both are reported, the latter with its address.
    for (const auto& s : report->skipped) result.problems.push_back(s);
    for (const auto& [name, address] : report->manual)
      result.problems.push_back(fmt::format("{}: {} {}", name, tr("stáhni ručně", "download by hand"), address));
  }
  detail::report_problems("curseforge pack", result.problems);
  if (hooks.control && hooks.control->canceled()) co_return canceled_import();
  fs::path game_dir = deps_.store->game_dir(id);
  // The folder's name comes from the pack. Joining it relies on curseforge_overrides giving a
  // relative path without "..", since appending an absolute path would replace scratch altogether.
  auto copy_named = [from = scratch / curseforge_overrides(*manifest), game_dir,
                     module_stop = scope_.stop_token()](std::stop_token job_stop) {
    EitherStop stop(job_stop, module_stop);
    return copy_overrides(from, game_dir, stop.token());
  };
  Status copied = co_await rt::run_blocking(std::move(copy_named));
  if (!copied) co_return std::move(copied).error();
  if (hooks.progress) hooks.progress(id, "", 1, 0);
  co_return result;
}

// References name Modrinth versions by id, so the versions are looked up first and dawn_files then
// turns them into download targets. What cannot be resolved is reported and does not fail the
// import.
rt::Task<Result<Imported>> PacksModule::import_dawn(fs::path scratch, std::string fallback, ImportHooks hooks,
                                                    std::string* made) {
  auto read_pack = [file = scratch / "dawnpack.json"] { return detail::read_pack_document(file); };
  auto pack = co_await rt::run_blocking(std::move(read_pack));
  if (!pack) co_return std::move(pack).error();
  if (Status counted = detail::check_entry_count(detail::member(*pack, "contentReferences")); !counted)
    co_return std::move(counted).error();
  // Problems can arise before there is an instance to report on, for instance JVM arguments left
  // out, so they are gathered here and moved into the result once it exists.
  std::vector<std::string> problems;
  auto spec = read_dawn_instance(*pack, fallback, problems);
  if (!spec) co_return std::move(spec).error();
  if (hooks.control && hooks.control->canceled()) co_return canceled_import();
  auto created = co_await create_instance(*spec);
  if (!created) co_return std::move(created).error();
  Imported result{*created, std::move(problems)};
  const std::string id = result.instance.id;
  if (made) *made = id;
  fs::path game_dir = deps_.store->game_dir(id);

  // Modrinth versions in batches of 80 ids, one request after another; a
  // batch that fails leaves its references unresolved.
  std::vector<std::string> ids;
  // An id that cannot be a catalogue id is not sent with a batch; its reference then finds no
  // entry in versions.
  for (auto& v : dawn_version_ids(*pack))
    if (content::is_valid_catalog_id(v)) ids.push_back(std::move(v));
  std::map<std::string, Json> versions;
  // 170 ids give the batches 0 to 79, 80 to 159 and 160 to 169; the min keeps the end of the last
  // one inside the vector.
  for (size_t at = 0; at < ids.size(); at += 80) {
    std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + 80)));
    const content::Catalogs named = catalogs();
    auto got = co_await content::modrinth_versions(named, std::move(batch));
    if (!got) {
      log_warn(kTarget, "dawnpack: Modrinth versions failed: {}", got.error().render());
      continue;
    }
    // An answer that is not an array is passed over like a failed batch, and the next batch is
    // still asked for.
    if (!got->is_array()) continue;
    // Stored under the id in the answer and not by position, so neither the order of the answer
    // nor ids absent from it matter, and a repeated id just overwrites itself.
    for (const Json& v : *got)
      if (v.is_object() && v.contains("id") && v["id"].is_string()) versions[v["id"].get<std::string>()] = v;
  }
  DawnFiles files = dawn_files(*pack, versions, game_dir);
  result.problems.insert(result.problems.end(), files.problems.begin(), files.problems.end());
  auto fetching = fetch_listed_files(*deps_.http, std::move(files.targets), game_dir, hooks, id);
  Status fetched = co_await std::move(fetching);
  if (!fetched) co_return std::move(fetched).error();
  if (hooks.control && hooks.control->canceled()) co_return canceled_import();
  auto copy_pack_overrides = [from = scratch / "overrides", game_dir,
                              module_stop = scope_.stop_token()](std::stop_token job_stop) {
    EitherStop stop(job_stop, module_stop);
    return copy_overrides(from, game_dir, stop.token());
  };
  Status copied = co_await rt::run_blocking(std::move(copy_pack_overrides));
  if (!copied) co_return std::move(copied).error();
  if (hooks.progress) hooks.progress(id, "", 1, 0);
  // The missing files are joined into one line, so a pack with many of them adds a single problem.
  // This comes after the overrides are copied, when the instance is otherwise complete.
  if (!files.unresolved.empty()) {
    std::string names;
    for (const auto& u : files.unresolved) names += (names.empty() ? "" : ", ") + u;
    log_warn(kTarget, "dawnpack: not found on Modrinth: {}", names);
    result.problems.push_back(fmt::format("{}: {}", tr("Nenalezeno na Modrinthu", "Not found on Modrinth"), names));
  }
  detail::report_problems("dawnpack", result.problems);
  co_return result;
}

namespace {

std::string installing_label() { return tr("Instaluji obsah", "Installing content"); }

// One problem of an import, a text for the user; the log hears of them all
// in one line at the end (report_problems).
void note(std::vector<std::string>& problems, std::string text) { problems.push_back(std::move(text)); }

// Names a request in a problem text: "CurseForge 12/34" with a version, "Modrinth sodium" without
// one. Any source other than "curseforge" is shown as Modrinth.
std::string request_name(const PackRequest& r) {
  return fmt::format("{} {}{}", r.source == "curseforge" ? "CurseForge" : "Modrinth", r.project,
                     r.version ? "/" + *r.version : std::string());
}

}  // namespace

// Installs in two steps: all Modrinth versions in one bulk call, then a queue worked through one
// by one with whatever the bulk call could not place. Only an unreadable spec, a failed creation,
// a cancel or a stopped job end it with an error; every other failure becomes a problem of an
// otherwise finished import.
rt::Task<Result<Imported>> PacksModule::create_instance_from_pack_spec(Json spec, ImportHooks hooks,
                                                                       std::string* made) {
  auto plan = read_pack_spec(spec);
  if (!plan) co_return std::move(plan).error();
  instances::InstanceStore* store = deps_.store;
  auto make_instance = [store, draft = plan->draft] { return store->create(draft); };
  auto created = co_await rt::run_blocking(std::move(make_instance));
  if (!created) co_return std::move(created).error();
  Imported result{*created, {}};
  const std::string id = result.instance.id;
  if (made) *made = id;
  // Told before any installing starts, so a foreground job already carries the instance's id
  // during the bulk step, which makes no progress call here.
  if (hooks.instance_made) hooks.instance_made(id);
  auto& problems = result.problems;

  // Starts with the requests the plan wants installed singly; leftovers of the bulk step are
  // appended behind them.
  std::vector<PackRequest> queue = std::move(plan->one_by_one);
  // The bulk step: every Modrinth version the pack names whose id may reach
  // the catalogue.
  std::vector<content::PackContentItem> items;
  // Runs parallel to items and holds the same references. items is moved into the installer, so
  // bulk is what remains for the fallback and for finding projects again.
  std::vector<BulkRef> bulk;
  for (auto& ref : plan->bulk) {
    if (!content::is_valid_catalog_id(ref.item.version_id)) {
      note(problems, fmt::format("Modrinth {}: {}", dump_json(Json(ref.item.version_id)),
                                 tr("neplatné id verze", "invalid version id")));
      continue;
    }
    items.push_back(ref.item);
    bulk.push_back(std::move(ref));
  }
  Result<content::PackContentResult> placed = Error("");
  // A missing installer or job is turned into a failed bulk result, so the same fallback serves
  // both cases.
  if (!deps_.pack_installer || !hooks.job) {
    placed = Error(tr("Hromadná instalace není k dispozici", "Bulk installing is not available"));
  } else {
    auto installing = deps_.pack_installer->install_pack_content(id, std::move(items), *hooks.job);
    placed = co_await std::move(installing);
  }
  if (!placed) {
    log_warn(kTarget, "modpack: bulk install failed, going one by one: {}", placed.error().render());
    // Every reference is queued again when the whole bulk call failed. One without a known project
    // gets an empty text there, which refused_request judges before the installer is called.
    for (const auto& ref : bulk)
      queue.push_back({"modrinth", ref.project.value_or(""), ref.item.version_id, ref.item.kind});
  } else {
    // The bulk result names a failure by its version id alone, while the single install needs the
    // project too; this map leads back from one to the other.
    std::map<std::string, std::string> project_of;
    for (const auto& ref : bulk)
      if (ref.project) project_of[ref.item.version_id] = *ref.project;
    for (const auto& failed : placed->failed) {
      auto it = project_of.find(failed.version_id);
      // Without a project there is nothing to retry with, so the failure goes straight to the
      // user.
      if (it == project_of.end()) {
        note(problems, fmt::format("Modrinth {}: {}", failed.version_id,
                                   tr("nepodařilo se nainstalovat", "could not be installed")));
        continue;
      }
      queue.push_back({"modrinth", it->second, failed.version_id, failed.kind});
    }
    // Dependencies come as projects without a version, so the version is left open, and they are
    // requested as mods.
    for (const auto& dep : placed->missing_dependencies)
      queue.push_back({"modrinth", dep, std::nullopt, instances::ContentKind::Mod});
  }

  // The queue is complete at this point and nothing is added in the loop, so n stays right as the
  // total and the reference r below stays valid.
  const uint64_t n = queue.size();
  for (uint64_t i = 0; i < n; ++i) {
    if (hooks.progress) hooks.progress(id, installing_label(), i, n);
    if (hooks.control && hooks.control->canceled()) co_return canceled_import();
    const PackRequest& r = queue[i];
    // Judged before the installer is involved; a refusal costs only this one request.
    if (auto refused = refused_request(r)) {
      note(problems, std::move(*refused));
      continue;
    }
    if (!hooks.job) {
      note(problems, fmt::format("{}: {}", request_name(r), instances::installs_not_available().render()));
      continue;
    }
    auto installing = deps_.installer->install_projects(id, r.source, r.project, r.kind, r.version, *hooks.job);
    auto report = co_await std::move(installing);
    if (!report) {
      // An error that comes from the job being stopped ends the import, since the requests after
      // it would meet the same stop. Any other error concerns this request alone.
      if (hooks.job->stopped_by(report.error())) co_return std::move(report).error();
      note(problems, fmt::format("{}: {}", request_name(r), report.error().render()));
      continue;
    }
    for (const auto& skipped : report->skipped) note(problems, skipped);
    for (const auto& [name, address] : report->manual)
      note(problems, fmt::format("{}: {} {}", name, tr("stáhni ručně", "download by hand"), address));
  }
  detail::report_problems("pack", problems);
  if (hooks.progress) hooks.progress(id, "", 1, 0);
  co_return result;
}

// The index is an ordinary pack spec, so the work is left to create_instance_from_pack_spec; an
// archive adds only the overrides folder, copied once the content is installed.
rt::Task<Result<Imported>> PacksModule::import_own_export(fs::path scratch, ImportHooks hooks, std::string* made) {
  fs::path index = scratch / "zarvo.json";
  // zarvo.json is preferred when both names exist, the same order detect uses. detect found at
  // least one of them, so the other name needs no check of its own.
  if (std::error_code ec; !fs::exists(index, ec)) index = scratch / "torvane.json";
  auto read_index = [index] { return detail::read_pack_document(index); };
  auto spec = co_await rt::run_blocking(std::move(read_index));
  if (!spec) co_return std::move(spec).error();
  auto creating = create_instance_from_pack_spec(std::move(*spec), hooks, made);
  auto result = co_await std::move(creating);
  // A failed install returns before the overrides are copied. Problems with single items do not
  // count as failure and let the copy go ahead.
  if (!result) co_return result;
  fs::path game_dir = deps_.store->game_dir(result->instance.id);
  auto copy = [from = scratch / "overrides", game_dir, module_stop = scope_.stop_token()](std::stop_token job_stop) {
    EitherStop stop(job_stop, module_stop);
    return copy_overrides(from, game_dir, stop.token());
  };
  Status copied = co_await rt::run_blocking(std::move(copy));
  if (!copied) co_return std::move(copied).error();
  co_return result;
}

namespace {

// The entry name of a background import: the file's stem, else "Modpack".
std::string entry_name(const std::string& path) {
  fs::path last = fs::path(path).filename();
  if (path.empty() || last.empty() || last == "." || last == "..") return "Modpack";
  std::string name = path_to_utf8(last);
  // Only the last extension goes, and a leading dot is not taken for one: "Sky.1.2.zip" gives
  // "Sky.1.2", while ".mrpack" stays whole.
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

// Closes the download-list entry of a background import on both outcomes. A failure puts its text
// on the entry and shows no toast; an import with problems closes the entry as a success but
// announces itself with a toast of kind "error".
void finish_background(DownloadsModule& downloads, const DownloadHandle& handle, const Result<Imported>& result,
                       const Events& events) {
  if (!result) {
    downloads.finish(handle.id, error_text(result.error()).text);
    return;
  }
  std::string name = result->instance.name;
  if (result->problems.empty())
    events.emit(event::kToast,
                Json{{"text", fmt::format(fmt::runtime(tr("Modpack {} je připravený", "Modpack {} is ready")), name)},
                     {"kind", "info"}});
  else
    events.emit(event::kToast,
                Json{{"text", fmt::format(fmt::runtime(tr("Modpack {} je připravený, ale něco se nepodařilo nainstalovat",
                                                          "Modpack {} is ready, but some items could not be installed")),
                                          name)},
                     {"kind", "error"}});
  downloads.finish(handle.id, std::nullopt, true);
}

// The outcome of a background job's work; when the job is cancelled (the
// program stops) its awaits throw, and the entry then ends as canceled.
rt::Task<Result<Imported>> awaited_or_stopped(rt::Task<Result<Imported>> work, DownloadHandle handle) {
  // work is taken by value, so the task lives in this frame while it is awaited. Only boost's
  // system_error is caught; any other exception passes on to the caller.
  try {
    co_return co_await std::move(work);
  } catch (const boost::system::system_error&) {
  }
  // Reached only after that exception, as the co_return above leaves otherwise. The caller gets an
  // ordinary canceled result and can still close the entry.
  handle.control->cancel();
  Error e(tr("Zrušeno", "Canceled"));
  e.canceled = true;
  co_return e;
}

// The counterpart of foreground_hooks: progress and instance_made stay empty, and the entry's own
// counters and control are handed on, so canceling the entry is seen by the checks between import
// steps.
ImportHooks entry_hooks(const DownloadHandle& h, const Job& job) {
  ImportHooks hooks;
  hooks.job = &job;
  hooks.control = h.control;
  hooks.entry = EntryCounters{h.done, h.total, h.control};
  return hooks;
}

}  // namespace

std::string imported_json(const Imported& imported) {
  std::string out = instances::instance_command_json(imported.instance);
  // Cuts off the closing brace to append one more member: {"id":"a"} becomes
  // {"id":"a","problems":[]}. This needs an object with at least one member, or the comma would
  // follow the opening brace.
  out.pop_back();
  out += ",\"problems\":" + dump_json(Json(imported.problems)) + "}";
  return out;
}

Result<std::string> PacksModule::share_code(const std::string& instance_id) {
  // The id comes from the caller and selects what is read from disk, so it must pass as a safe
  // name before either store is asked.
  if (!instances::is_safe_name(instance_id)) return instances::instance_missing(instance_id);
  auto inst = deps_.store->load(instance_id);
  if (!inst) return std::move(inst).error();
  // The spec is built from the instance and its tracked content, written as text and then encoded;
  // import_code goes the opposite way.
  return encode_share_code(pack_spec_text(build_pack_spec(*inst, deps_.tracked->load(instance_id))));
}

rt::Task<Status> PacksModule::export_pack(std::string instance_id, fs::path dest) {
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  instances::InstanceStore* store = deps_.store;
  content::TrackedStore* tracked = deps_.tracked;
  // Everything the work needs is moved or copied into it, with targets as a shared pointer,
  // because it runs on the pool and not in this frame.
  auto work = [store, tracked, id = std::move(instance_id), dest = std::move(dest),
               targets = deps_.save_targets](std::stop_token stop) -> Status {
    // The caller names the path: only a file the user chose in the save
    // dialog (or a new one) is written, never one of the program's own.
    if (targets) {
      // Loading first means a missing instance is reported as such, ahead of any refusal of the
      // path.
      if (auto inst = store->load(id); !inst) return std::move(inst).error();
      if (Status allowed = targets->check(dest); !allowed) return allowed;
    }
    return export_instance_pack(*store, *tracked, id, dest, std::move(stop));
  };
  co_return co_await on_pool<void>(scope_, std::move(work));
}

rt::Task<Result<std::vector<LunarProfile>>> PacksModule::find_lunar_profiles() {
  auto walk = [](std::stop_token stop) -> Result<std::vector<LunarProfile>> {
    auto folder = lunar_profiles_folder();
    // No home folder means no profiles: the page gets an empty list and not an error.
    return folder ? lunar_profiles(*folder, std::move(stop)) : std::vector<LunarProfile>{};
  };
  co_return co_await on_pool<std::vector<LunarProfile>>(scope_, std::move(walk));
}

// Copies on the pool first, then has the mods recognised. A failed lookup is only logged, so the
// user still gets the instance with its mods.
rt::Task<Result<instances::Instance>> PacksModule::import_lunar(fs::path mods, std::string mc_version,
                                                                std::string name) {
  instances::InstanceStore* store = deps_.store;
  auto copy = [store, mods = std::move(mods), version = std::move(mc_version),
               name = std::move(name)](std::stop_token stop) {
    return import_lunar_files(*store, mods, version, name, std::move(stop));
  };
  auto copied = co_await on_pool<LunarCopy>(scope_, std::move(copy));
  if (!copied) co_return std::move(copied).error();
  std::vector<content::FileSha1> pairs;
  // The hashes were taken while the jars were copied, so the files need not be read a second time.
  for (auto& [key, sha1] : copied->hashes) pairs.push_back({key, sha1});
  auto identifying =
      content::identify_untracked_content(catalogs(), *deps_.tracked, copied->instance.id, std::move(pairs));
  Status identified = co_await std::move(identifying);
  if (!identified)
    log_warn(kTarget, "lunar {}: mods not looked up on Modrinth: {}", copied->instance.id,
             identified.error().render());
  co_return std::move(copied->instance);
}

// A code carries only the pack spec, so there is no scratch folder and no overrides to copy. It is
// decoded before anything is created, and a bad code leaves no instance.
rt::Task<Result<Imported>> PacksModule::import_code(std::string code, ImportHooks hooks) {
  auto spec = decode_share_code(code);
  if (!spec) co_return std::move(spec).error();
  auto creating = create_instance_from_pack_spec(std::move(*spec), std::move(hooks), nullptr);
  co_return co_await std::move(creating);
}

rt::Task<Result<Imported>> PacksModule::import_pack(fs::path archive, ImportHooks hooks) {
  // Kept aside because hooks is moved into the import on the next lines; the job itself belongs to
  // the caller.
  const Job* job = hooks.job;
  std::string made;
  auto importing = import_archive(std::move(archive), std::move(hooks), &made);
  auto imported = co_await std::move(importing);
  // made decides and not the outcome: an import that failed late still left an instance the page
  // has to show, while one refused early changed nothing.
  if (!made.empty() && job) instances::emit_instances_changed(job->events());
  co_return imported;
}

rt::Task<Result<Imported>> PacksModule::install_modpack(std::string source, std::string project,
                                                         std::optional<std::string> version, ImportHooks hooks) {
  const Job* job = hooks.job;
  std::string made;
  auto installing = install_modpack_from_source(*this, std::move(source), std::move(project), std::move(version),
                                                std::move(hooks), &made);
  auto installed = co_await std::move(installing);
  // Sent whatever the outcome, without asking whether an instance was made.
  if (job) instances::emit_instances_changed(job->events());
  co_return installed;
}

// Runs an import behind a download-list entry. listed gets the entry's id before the long work
// begins, and from then on the entry carries the progress and the outcome.
rt::Task<Result<Imported>> PacksModule::import_pack_listed(fs::path archive, const Job& job,
                                                           std::function<void(uint64_t entry)> listed) {
  DownloadsModule* downloads = deps_.downloads;
  DownloadHandle handle = downloads->register_download(entry_name(path_to_utf8(archive)));
  listed(handle.id);
  std::string made;
  auto importing = import_archive(std::move(archive), entry_hooks(handle, job), &made);
  Result<Imported> imported = co_await awaited_or_stopped(std::move(importing), handle);
  // Sent before the entry is finished, so the page hears of the new instance ahead of the toast
  // that announces it.
  instances::emit_instances_changed(job.events());
  // A cancelled job can also surface as an ordinary error from some step; marking the control
  // covers that case before the entry is closed.
  if (!imported && job.cancelled()) handle.control->cancel();
  finish_background(*downloads, handle, imported, job.events());
  co_return imported;
}

// The same course as import_pack_listed, but the entry's name comes from the caller, as there is
// no file to take it from.
rt::Task<Result<Imported>> PacksModule::install_modpack_listed(std::string source, std::string project,
                                                                std::optional<std::string> version, std::string name,
                                                                const Job& job,
                                                                std::function<void(uint64_t entry)> listed) {
  DownloadsModule* downloads = deps_.downloads;
  DownloadHandle handle = downloads->register_download(name);
  listed(handle.id);
  std::string made;
  auto installing = install_modpack_from_source(*this, std::move(source), std::move(project), std::move(version),
                                                entry_hooks(handle, job), &made);
  Result<Imported> installed = co_await awaited_or_stopped(std::move(installing), handle);
  // A success always has an instance; made covers an install that failed after creating one.
  if (installed || !made.empty()) instances::emit_instances_changed(job.events());
  if (!installed && job.cancelled()) handle.control->cancel();
  finish_background(*downloads, handle, installed, job.events());
  co_return installed;
}

namespace {

// A foreground import's answer: the new instance and what could not be
// installed, or its failure; a cancellation is left to the job.
void answer_imported(Invocation& inv, const Job& job, const Result<Imported>& imported) {
  if (imported) {
    inv.responder.resolve_raw(imported_json(*imported));
    return;
  }
  // The job answers a cancelled call itself, so rejecting here would answer it twice.
  if (job.stopped_by(imported.error())) return;
  inv.responder.reject(error_text(imported.error()).text);
}

// The returned function refers to inv, so it must run while the invocation lives. Both listed
// operations call it before their first co_await.
std::function<void(uint64_t)> answer_entry(Invocation& inv) {
  return [&inv](uint64_t entry) { inv.responder.resolve_raw(std::to_string(entry)); };
}

}  // namespace

// The bodies below hand an operation only named values: g++ 12 can destroy
// a temporary argument of a coroutine inside a co_await twice.
void PacksModule::register_commands(Dispatcher& d) {
  // The one command run as sync, since share_code awaits nothing; the others wait for work
  // elsewhere and run as tasks with a job.
  d.add("share_code", sync([this](Invocation& inv) {
          auto a = decode_args<args::ShareCode>(inv);
          if (!a) return;
          respond(inv, command_result_string(share_code(a->instance)));
        }));
  d.add("export_pack", task([this](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ExportPack>(inv);
          if (!a) co_return;
          fs::path dest(std::move(a->dest));
          Status done = co_await export_pack(std::move(a->instance), std::move(dest));
          respond(inv, command_result_unit(std::move(done)));
        }));
  d.add("lunar_profiles", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto found = co_await find_lunar_profiles();
          if (!found) {
            respond_raw(inv, job, std::move(found).error());
            co_return;
          }
          inv.responder.resolve_raw(lunar_profiles_json(*found));
        }));
  d.add("import_lunar", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ImportLunar>(inv);
          if (!a) co_return;
          fs::path mods(std::move(a->path));
          auto made = co_await import_lunar(std::move(mods), std::move(a->mcVersion), std::move(a->name));
          if (!made) {
            respond_raw(inv, job, std::move(made).error());
            co_return;
          }
          inv.responder.resolve_raw(instances::instance_command_json(*made));
        }));
  d.add("import_code", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ImportCode>(inv);
          if (!a) co_return;
          // The hooks point at job, which stays valid because the body awaits the import before it
          // returns. The import_pack and install_modpack commands rest on the same order.
          ImportHooks hooks = foreground_hooks(job);
          auto importing = import_code(std::move(a->code), std::move(hooks));
          auto imported = co_await std::move(importing);
          answer_imported(inv, job, imported);
        }));
  d.add("import_pack", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ImportPack>(inv);
          if (!a) co_return;
          fs::path archive(std::move(a->path));
          ImportHooks hooks = foreground_hooks(job);
          auto imported = co_await import_pack(std::move(archive), std::move(hooks));
          answer_imported(inv, job, imported);
        }));
  d.add("install_modpack", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::InstallModpack>(inv);
          if (!a) co_return;
          ImportHooks hooks = foreground_hooks(job);
          auto installed =
              co_await install_modpack(std::move(a->source), std::move(a->project), std::move(a->version), std::move(hooks));
          answer_imported(inv, job, installed);
        }));
  // Both answer the entry's id at once and go on in the same job, so
  // stopping the program cancels and drains them like any other.
  d.add("import_pack_bg", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ImportPackBg>(inv);
          if (!a) co_return;
          fs::path archive(std::move(a->path));
          std::function<void(uint64_t)> listed = answer_entry(inv);
          // The entry carries the outcome: the call was answered with its id.
          (void)co_await import_pack_listed(std::move(archive), job, std::move(listed));
        }));
  d.add("download_modpack", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::DownloadModpack>(inv);
          if (!a) co_return;
          std::function<void(uint64_t)> listed = answer_entry(inv);
          (void)co_await install_modpack_listed(std::move(a->source), std::move(a->project), std::move(a->version),
                                          std::move(a->name), job, std::move(listed));
        }));
}

}  // namespace zarvo::packs
