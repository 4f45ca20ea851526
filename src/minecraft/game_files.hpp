#pragma once
// Where the shared game files live and the client that fetches them. Handed
// to every module that reads or fills the tree under the data folder, so a
// module built over one settings store works in that store's folder.
#include <filesystem>
#include <functional>

#include "core/endpoints.hpp"

namespace zarvo::net {
class HttpClient;
}
namespace zarvo::minecraft {
class BatchRecords;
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

  // <data>/meta.
  std::filesystem::path meta_dir() const { return data_root() / "meta"; }
  // <data>/cache.
  std::filesystem::path cache_dir() const { return data_root() / "cache"; }
};

}  // namespace zarvo::minecraft
