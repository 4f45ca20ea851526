// The bulk installer of a modpack's content.
#include "content/bulk.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "commands/job.hpp"
#include "content/catalog_http.hpp"
#include "content/modrinth.hpp"
#include "content/names.hpp"
#include "content/tracked.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNetTarget = "zarvo_client_lib::net";
constexpr std::string_view kBulkTarget = "zarvo_client_lib::content";

bool is_hex_of_length(const std::string* text, size_t length) {
  return text && text->size() == length &&
         std::all_of(text->begin(), text->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ---- One path at a time ----

}  // namespace

// Downloads of one path wait for each other: two entries of a list, or two
// installs into one instance, never race to rename onto the same file, and
// the later one finds the earlier one's file and checks it.
class BulkInstaller::PathGate {
  struct Flight {
    Flight() : ended(rt::workers().get_executor(), 0) {}
    // Closed when the download ends: wakes every waiter at once.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
  };

 public:

  // Returns once this caller holds the path.
  rt::Task<void> enter(std::string key) {
    for (;;) {
      std::shared_ptr<Flight> busy;
      {
        std::lock_guard lock(mutex_);
        auto& slot = flights_[key];
        if (!slot) {
          slot = std::make_shared<Flight>();
          co_return;
        }
        busy = slot;
      }
      co_await busy->ended.async_receive(asio::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  void leave(const std::string& key) {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(mutex_);
      auto it = flights_.find(key);
      if (it == flights_.end()) return;
      flight = std::move(it->second);
      flights_.erase(it);
    }
    flight->ended.close();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

namespace {

struct HeldPath {
  BulkInstaller::PathGate* gate;
  std::string key;
  ~HeldPath() { gate->leave(key); }
};

// ---- Bounded parallelism ----

struct Lanes {
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::function<rt::Task<void>(size_t)> step;
};

rt::Task<void> lane(std::shared_ptr<Lanes> lanes) {
  for (;;) {
    const size_t i = lanes->next.fetch_add(1);
    if (i >= lanes->count) co_return;
    co_await lanes->step(i);
  }
}

// Runs step(0) .. step(count - 1), started in that order, at most `width` at once.
rt::Task<void> run_in_lanes(size_t count, size_t width, std::function<rt::Task<void>(size_t)> step) {
  if (count == 0) co_return;
  auto lanes = std::make_shared<Lanes>();
  lanes->count = count;
  lanes->step = std::move(step);
  std::function<rt::Task<void>(size_t)> each = [lanes](size_t) { return lane(lanes); };
  auto ex = co_await asio::this_coro::executor;
  co_await rt::all_lanes(ex, std::max<size_t>(1, std::min(width, count)), std::move(each));
}

// ---- The plan ----

struct Placed {
  size_t entry = 0;  // index into the list
  std::string file;
  fs::path path;
  size_t target = 0;  // index into the download list
};

struct Plan {
  std::vector<net::DownloadTarget> targets;
  std::vector<Placed> placed;
  std::vector<PackContentItem> failed;
};

// The primary file of a version: the first with "primary" true, else the first.
const Json* primary_file(const Json& version) {
  const Json* files = json_find(version, "files");
  if (!files || !files->is_array() || files->empty()) return nullptr;
  for (const Json& f : *files)
    if (const Json* p = json_find(f, "primary"); p && p->is_boolean() && p->get<bool>()) return &f;
  return &files->front();
}

// Whether the file can be fetched safely: a name that passes the shared
// check, an https address, and a digest to check the bytes against.
bool plan_file(const Json& file, const fs::path& folder, net::DownloadTarget& target,
                                     std::string& name) {
  const std::string* given = json_text_ptr(file, "filename");
  name = given ? *given : std::string("mod.jar");
  if (!is_content_file_name(name)) return false;
  target.path = folder / name;
  const std::string* url = json_text_ptr(file, "url");
  if (!url || url->empty() || !detail::is_https(*url)) return false;
  target.url = *url;
  const Json* hashes = json_find(file, "hashes");
  const std::string* sha512 = hashes ? json_text_ptr(*hashes, "sha512") : nullptr;
  const std::string* sha1 = hashes ? json_text_ptr(*hashes, "sha1") : nullptr;
  if (is_hex_of_length(sha512, 128)) target.sha512 = *sha512;
  else if (is_hex_of_length(sha1, 40)) target.sha1 = *sha1;
  else return false;
  if (const Json* size = json_find(file, "size"); size && (size->is_number_unsigned() ||
                                                            (size->is_number_integer() && size->get<int64_t>() >= 0)))
    target.size = size->get<uint64_t>();
  target.verify_present = true;
  return true;
}

Plan make_plan(const std::vector<PackContentItem>& items, const std::map<std::string, Json>& versions,
               const fs::path& game) {
  Plan plan;
  for (size_t i = 0; i < items.size(); ++i) {
    const PackContentItem& item = items[i];
    auto v = versions.find(item.version_id);
    const Json* file = v == versions.end() ? nullptr : primary_file(v->second);
    if (!file) {
      plan.failed.push_back(item);
      continue;
    }
    net::DownloadTarget target;
    std::string name;
    if (!plan_file(*file, game / content_folder(kind_name(item.kind)), target, name)) {
      plan.failed.push_back(item);
      continue;
    }
    plan.placed.push_back(Placed{i, std::move(name), target.path, plan.targets.size()});
    plan.targets.push_back(std::move(target));
  }
  return plan;
}

// ---- Catalogue requests ----

std::vector<std::vector<std::string>> batches_of(std::vector<std::string> ids) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < ids.size(); i += kPackBatch)
    out.emplace_back(ids.begin() + static_cast<ptrdiff_t>(i),
                     ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), i + kPackBatch)));
  return out;
}

void take_records(const Json& reply, std::map<std::string, Json>& table) {
  if (!reply.is_array()) return;
  for (const Json& r : reply)
    if (const std::string* id = json_text_ptr(r, "id")) table[*id] = r;
}

// ---- Downloads ----

struct DownloadState {
  net::HttpClient* http = nullptr;
  // The installer's; outlives every download of the run.
  BulkInstaller::PathGate* gate = nullptr;
  const Job* job = nullptr;
  std::string label;
  uint64_t total = 0;
  std::mutex mutex;
  uint64_t ended = 0;
  std::vector<char> ok;
  std::optional<Error> first_error;
  std::optional<Error> canceled;
  // kPackDownloads transfers at once; twice as many downloads run, so a
  // file being checked and placed never leaves a transfer slot idle.
  net::Slots slots = std::make_shared<net::TransferSlots>(kPackDownloads);
};

rt::Task<void> fetch_one(std::shared_ptr<DownloadState> state, const net::DownloadTarget* target, size_t index) {
  Status got = Error("not fetched");
  {
    // Named: g++ 12 can destroy a temporary argument of a coroutine twice.
    std::string key = target->path.string();
    co_await state->gate->enter(key);
    HeldPath held{state->gate, key};
    net::RequestOptions options;
    options.https_only = true;
    options.slots = state->slots;
    got = co_await net::download_file(*state->http, *target, std::move(options));
  }
  std::lock_guard lock(state->mutex);
  state->ok[index] = got.ok();
  if (!got) {
    if (got.error().canceled && !state->canceled) state->canceled = got.error();
    if (!state->first_error) state->first_error = std::move(got).error();
  }
  // Counted under the lock, so every event is one higher than the one before.
  ++state->ended;
  state->job->progress(state->label, state->ended, state->total);
}

// ---- Durability ----

// The folders whose entries the fetched files (todo, those that arrived)
// need on the disk: each one's folder and every folder above it up to the
// instance's folder, which existed before the install. Deepest first.
std::vector<fs::path> folders_to_flush(const std::vector<net::DownloadTarget>& targets, const std::vector<size_t>& todo,
                                       const std::vector<char>& arrived, const fs::path& game) {
  const fs::path top = game.parent_path();
  std::set<fs::path> seen;
  std::vector<fs::path> out;
  for (size_t i : todo) {
    if (!arrived[i]) continue;
    for (fs::path p = targets[i].path.parent_path(); !p.empty(); p = p.parent_path()) {
      if (seen.insert(p).second) out.push_back(p);
      if (p == top || p == p.parent_path()) break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return out;
}

// ---- Recording ----

struct Recorded {
  std::vector<std::string> installed;
  std::vector<std::string> missing;
  std::vector<PackContentItem> failed;
};

Result<Recorded> record(TrackedStore& tracked, const std::string& id, const std::vector<PackContentItem>& items,
                        const Plan& plan, const std::vector<char>& fetched, const std::map<std::string, Json>& versions,
                        const std::map<std::string, Json>& projects) {
  // Decided before the record is locked: only a file that is now in place
  // and came from this call's check or download is recorded.
  std::vector<char> in_place(plan.placed.size(), 0);
  for (size_t i = 0; i < plan.placed.size(); ++i) {
    std::error_code ec;
    in_place[i] = fetched[plan.placed[i].target] && fs::is_regular_file(plan.placed[i].path, ec) && !ec;
  }
  Recorded out;
  std::vector<std::string> needed;
  Status saved = tracked.update(id, [&](TrackedRecord& record) -> Status {
    out = Recorded{};
    needed.clear();
    std::unordered_set<std::string> known;
    for (const auto& [key, entry] : record) known.insert(entry.projectId);
    for (size_t i = 0; i < plan.placed.size(); ++i) {
      const Placed& p = plan.placed[i];
      const PackContentItem& item = items[p.entry];
      if (!in_place[i]) {
        out.failed.push_back(item);
        continue;
      }
      const Json& version = versions.at(item.version_id);
      const std::string project_id = json_text(version, "project_id");
      auto project = projects.find(project_id);
      Tracked t;
      t.source = "modrinth";
      t.projectId = project_id;
      t.versionId = item.version_id;
      const std::string* title = project == projects.end() ? nullptr : json_text_ptr(project->second, "title");
      t.title = title ? *title : p.file;
      t.iconUrl = project == projects.end() ? std::string() : json_text(project->second, "icon_url");
      t.kind = std::string(kind_name(item.kind));
      t.versionNumber = json_text(version, "version_number");
      t.pinned = false;
      record[tracked_key(content_folder(t.kind), p.file)] = t;
      known.insert(project_id);
      out.installed.push_back(t.title);
      if (const Json* deps = json_find(version, "dependencies"); deps && deps->is_array())
        for (const Json& d : *deps) {
          const std::string* type = json_text_ptr(d, "dependency_type");
          const std::string* dep = json_text_ptr(d, "project_id");
          if (type && *type == "required" && dep) needed.push_back(*dep);
        }
    }
    std::set<std::string> missing;
    for (const auto& d : needed)
      if (!known.contains(d)) missing.insert(d);
    out.missing.assign(missing.begin(), missing.end());
    return {};
  });
  if (!saved) return std::move(saved).error();
  return out;
}

}  // namespace

BulkInstaller::BulkInstaller(TrackedStore& tracked, Catalogs catalogs, FolderSync sync)
    : tracked_(tracked),
      catalogs_(std::move(catalogs)),
      sync_folder_(sync ? std::move(sync) : FolderSync(zarvo::sync_folder)),
      gate_(std::make_shared<PathGate>()) {}

rt::Task<Result<PackContentResult>> BulkInstaller::install_pack_content(std::string instance_id,
                                                                        std::vector<PackContentItem> items,
                                                                        const Job& job) {
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  net::HttpClient& http = catalogs_.http;
  const fs::path game = tracked_.game_dir(instance_id);
  {
    std::error_code ec;
    // Downloads would otherwise make up the folders of an instance that is gone.
    if (!fs::is_directory(game.parent_path(), ec)) co_return instances::instance_missing(instance_id);
  }

  // 1. The versions, 100 ids a request, in list order. An id that could not
  // be a catalogue id is not asked for; its entry fails below.
  std::vector<std::string> version_ids;
  for (const auto& item : items)
    if (is_valid_catalog_id(item.version_id)) version_ids.push_back(item.version_id);
  std::map<std::string, Json> versions;
  for (auto& batch : batches_of(std::move(version_ids))) {
    auto reply = co_await modrinth_versions(catalogs_, std::move(batch));
    if (!reply) co_return std::move(reply).error();
    take_records(*reply, versions);
  }

  // 2. Their projects, for titles and icons only: a failed batch leaves them out.
  std::set<std::string> project_set;
  for (const auto& [vid, v] : versions)
    if (const std::string* p = json_text_ptr(v, "project_id"); p && is_valid_catalog_id(*p)) project_set.insert(*p);
  std::map<std::string, Json> projects;
  for (auto& batch : batches_of(std::vector<std::string>(project_set.begin(), project_set.end()))) {
    auto reply = co_await modrinth_projects(catalogs_, std::move(batch));
    if (reply) take_records(*reply, projects);
  }

  // 3. What to fetch where.
  Plan plan = make_plan(items, versions, game);

  // 4. What is present and checked needs no download; the rest is fetched.
  auto state = std::make_shared<DownloadState>();
  state->http = &http;
  state->gate = gate_.get();
  state->ok.assign(plan.targets.size(), 0);
  std::vector<char> present(plan.targets.size(), 0);
  {
    std::vector<char>* marks = &present;
    const std::vector<net::DownloadTarget>* targets = &plan.targets;
    std::function<rt::Task<void>(size_t)> check = [marks, targets](size_t i) -> rt::Task<void> {
      (*marks)[i] = co_await net::target_present((*targets)[i]);
    };
    co_await run_in_lanes(plan.targets.size(), kPackDownloads, std::move(check));
  }
  // Every fetched file is fsynced before its rename (not batch_durable): on
  // the blocking thread that places it, while the other transfers go on, so
  // the install does not wait at its end for one flush of the whole file
  // system, which on a busy disk also waits for every other program's writes.
  std::vector<size_t> todo;
  for (size_t i = 0; i < plan.targets.size(); ++i) {
    if (present[i]) state->ok[i] = 1;
    else todo.push_back(i);
  }
  if (!todo.empty()) {
    state->job = &job;
    state->label = tr("Stahuji modpack", "Downloading modpack");
    state->total = todo.size();
    log_debug(kNetTarget, "downloading {} files ({} at a time)", state->total, kPackDownloads);
    job.progress(state->label, 0, state->total);
    const std::vector<net::DownloadTarget>* targets = &plan.targets;
    const std::vector<size_t>* order = &todo;
    std::function<rt::Task<void>(size_t)> fetch = [state, targets, order](size_t k) -> rt::Task<void> {
      const size_t i = (*order)[k];
      co_await fetch_one(state, &(*targets)[i], i);
    };
    co_await run_in_lanes(todo.size(), 2 * kPackDownloads, std::move(fetch));
    // A cancelled install records nothing; what it fetched is found present next time.
    if (state->canceled) co_return std::move(*state->canceled);
    if (state->first_error)
      log_warn(kBulkTarget, "modpack: some downloads failed: {}", state->first_error->render());
  }

  // The names the renames made reach the disk before the record names the
  // files: one fsync of each folder that gained a file, and of the folders
  // above it up to the instance's, which this install may have made. If that
  // fails nothing fetched here is recorded; a crash before leaves files that
  // content.json never named, which the next install checks and fetches again.
  if (std::vector<fs::path> folders = folders_to_flush(plan.targets, todo, state->ok, game); !folders.empty()) {
    const FolderSync* sync = &sync_folder_;
    const std::vector<fs::path>* list = &folders;
    auto sync_job = [sync, list]() -> Status {
      for (const fs::path& f : *list) ZV_TRY_STATUS((*sync)(f));
      return {};
    };
    if (Status synced = co_await rt::run_blocking(sync_job); !synced) {
      log_warn(kBulkTarget, "cannot flush the modpack's files to disk, not recording them: {}",
               synced.error().render());
      for (size_t i : todo) state->ok[i] = 0;
    }
  }

  // 5. The record, read and written once under the instance's lock.
  TrackedStore* tracked = &tracked_;
  const std::string* id = &instance_id;
  const std::vector<PackContentItem>* list = &items;
  const Plan* planned = &plan;
  const std::vector<char>* fetched = &state->ok;
  const std::map<std::string, Json>* vtable = &versions;
  const std::map<std::string, Json>* ptable = &projects;
  auto record_job = [tracked, id, list, planned, fetched, vtable, ptable] {
    return record(*tracked, *id, *list, *planned, *fetched, *vtable, *ptable);
  };
  Result<Recorded> recorded = co_await rt::run_blocking(record_job);
  if (!recorded) co_return std::move(recorded).error();

  PackContentResult result;
  result.report.installed = std::move(recorded->installed);
  result.missing_dependencies = std::move(recorded->missing);
  result.failed = std::move(plan.failed);
  for (auto& f : recorded->failed) result.failed.push_back(std::move(f));
  co_return result;
}

}  // namespace zarvo::content
