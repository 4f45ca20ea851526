#pragma once
// One JSON state file and the process-wide value it holds.
//
// Readers share an immutable snapshot (std::shared_ptr<const T>) and never
// wait for a writer. Writers go through update(): the change runs on a copy of
// the latest value under the store's lock, the file is replaced atomically, and
// only then is the snapshot swapped, so two writers never lose each other's
// change and readers never see a value that is not on disk.
//
// A file that exists but cannot be used (unreadable, too big, not JSON, not a
// valid T) is never silently replaced: it is kept aside as "<name>.bad" with a
// WARN line before a fresh value is used. When even that fails, every save is
// refused, so the user's file stays as it was. Either way load_problem() tells
// the owner, which shows it to the user.
//
// T is encoded by a codec: by default the functions to_state_json(const T&)
// -> Json and from_state_json(const Json&, T&) -> Status found by ADL, and a
// value-initialised T as the fresh value. An owner with a fixed file layout or
// computed defaults passes its own codec with the same three static functions.
// load_value() decodes a Json where it is instantiated: the whole type is needed.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo {

struct StateFileOptions {
  unsigned mode = 0644;  // exact mode of the written file (0600 for secrets)
  // A state file larger than this is treated as unreadable rather than read.
  uint64_t max_bytes = uint64_t{16} << 20;
  JsonReadOptions json{};
  std::string log_target = "zarvo_client_lib";
  // Picks the language of the texts made here; Czech when unset.
  std::function<bool()> english{};
};

// Why the file on disk was not used.
struct StateLoadProblem {
  enum class Kind { Unreadable, TooBig, Undecodable };
  Kind kind = Kind::Unreadable;
  std::filesystem::path path;
  std::string cause;        // the error, rendered
  bool kept_aside = false;  // renamed to "<name>.bad" (or .bad-2, ...); otherwise saves are refused
  std::filesystem::path kept_as;  // where it was kept, when it was

  bool saves_refused() const { return !kept_aside; }
  // One text for the user (an error toast), Czech or English.
  std::string user_text(bool english) const;
};

namespace detail {

struct StateRead {
  std::optional<std::string> text;           // none: the file is missing
  std::optional<StateLoadProblem> problem;   // set when it exists but is unusable
};

// Missing (also a parent that is not a folder) gives neither text nor problem.
// Any other failure is handled here: kept aside or not, logged, returned.
StateRead state_read(const std::filesystem::path& path, const StateFileOptions& opts);
// Valid UTF-8 and one strict JSON value.
Result<Json> state_parse(std::string_view text, const StateFileOptions& opts);
// The file was read but could not be decoded: keep it aside, log, describe.
StateLoadProblem state_undecodable(const std::filesystem::path& path, const Error& error,
                                   const StateFileOptions& opts);
Error state_save_refused(const StateLoadProblem& problem, const StateFileOptions& opts);
Status state_write(const std::filesystem::path& path, const std::string& bytes,
                   const StateFileOptions& opts);

}  // namespace detail

template <class T>
struct AdlStateCodec {
  static T fresh() { return T{}; }
  static std::string encode(const T& value) { return dump_json(to_state_json(value), 2); }
  static Result<T> decode(const Json& json) {
    T out{};
    Status st = from_state_json(json, out);
    if (!st) return std::move(st).error();
    return out;
  }
};

template <class T, class Codec = AdlStateCodec<T>>
class StateFile {
 public:
  using Ptr = std::shared_ptr<const T>;

  // Reads the file at once (blocking: construct it off the window's thread).
  // Never fails; see load_problem().
  explicit StateFile(std::filesystem::path path, StateFileOptions opts = {})
      : path_(std::move(path)), opts_(std::move(opts)) {
    current_ = std::make_shared<const T>(load_value());
  }
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  Ptr snapshot() const {
    std::shared_lock lock(snap_mutex_);
    return current_;
  }

  // Bumped after every swap; readers that cache a snapshot compare it.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Set once while loading, never changed afterwards.
  const std::optional<StateLoadProblem>& load_problem() const { return problem_; }
  const std::filesystem::path& path() const { return path_; }

  // Runs fn(T&) on a copy of the latest value, writes it, then swaps the
  // snapshot. fn may return Status: a failure aborts the update, nothing is
  // written. fn runs under the store's write lock: it must not update this
  // store itself. A failed write keeps the previous snapshot.
  template <class F>
  Status update(F&& fn) {
    std::lock_guard lock(write_mutex_);
    if (problem_ && problem_->saves_refused()) return detail::state_save_refused(*problem_, opts_);
    T next = *snapshot();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      fn(next);
    } else {
      Status st = fn(next);
      if (!st) return st;
    }
    return commit(std::move(next));
  }

  // Replaces the whole value (a record that comes complete from the page).
  Status store(T value) {
    std::lock_guard lock(write_mutex_);
    if (problem_ && problem_->saves_refused()) return detail::state_save_refused(*problem_, opts_);
    return commit(std::move(value));
  }

 private:
  Status commit(T&& next) {
    Status written = detail::state_write(path_, Codec::encode(next), opts_);
    if (!written) return written;
    auto ptr = std::make_shared<const T>(std::move(next));
    {
      std::unique_lock lock(snap_mutex_);
      current_ = std::move(ptr);
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return {};
  }

  T load_value() {
    detail::StateRead got = detail::state_read(path_, opts_);
    if (got.problem) {
      problem_ = std::move(got.problem);
      return Codec::fresh();
    }
    if (!got.text) return Codec::fresh();
    Result<Json> parsed = detail::state_parse(*got.text, opts_);
    Result<T> decoded = parsed ? Codec::decode(*parsed) : Result<T>(std::move(parsed).error());
    if (decoded) return std::move(*decoded);
    problem_ = detail::state_undecodable(path_, decoded.error(), opts_);
    return Codec::fresh();
  }

  const std::filesystem::path path_;
  const StateFileOptions opts_;
  std::optional<StateLoadProblem> problem_;
  std::mutex write_mutex_;               // serialises whole updates
  mutable std::shared_mutex snap_mutex_;  // guards current_ only
  Ptr current_;
  std::atomic<uint64_t> generation_{1};
};

}  // namespace zarvo
