#pragma once
// Where the shared game files live and the client that fetches them. Handed
// to every module that reads or fills the tree under the data folder, so a
// module built over one settings store works in that store's folder.
#include <filesystem>
#include <functional>
#include <memory>

#include "core/endpoints.hpp"

namespace zarvo::net {
class HttpClient;
}
namespace zarvo::minecraft {
class BatchRecords;
struct GameFilesState;
// A fresh state, for a GameFiles value made on its own.
std::shared_ptr<GameFilesState> new_game_files_state();
}

namespace zarvo::minecraft {

struct GameFiles {
  net::HttpClient* http = nullptr;
  // Asked afresh on each use: a moved data folder takes effect at once.
  std::function<std::filesystem::path()> data_root;
  // Where a batch's flush and record go after it returned; none: the batch
  // does them before it returns.
  BatchRecords* records = nullptr;
  // The outside addresses (game repositories, the asset host).
  Endpoints endpoints = {};
  // The record of the files checked against their digests, and the locks of
  // installs that must not run twice at once (files_state.hpp). The App hands
  // every module the same; two Apps in one process share none.
  std::shared_ptr<GameFilesState> state = new_game_files_state();

  // <data>/meta.
  std::filesystem::path meta_dir() const { return data_root() / "meta"; }
  // <data>/cache.
  std::filesystem::path cache_dir() const { return data_root() / "cache"; }
};

}  // namespace zarvo::minecraft
