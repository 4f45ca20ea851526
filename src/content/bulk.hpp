#pragma once
// The bulk installer of a modpack's content: every listed Modrinth version is
// looked up with a few batched catalogue requests, its primary file fetched
// (several at once, each checked against the catalogue's SHA-512, else
// SHA-1) into the kind's folder of the instance's game folder, and recorded
// in content.json. Dependencies are reported, never followed; other versions
// of a project are never removed.
//
// A file already at its path counts only when its digest matches; downloads
// of one path never overlap, whether two entries of one list or two calls
// name it, and each writes its own part file. Every fetched file is fsynced
// before its rename, and the folders it was renamed into before content.json
// records it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/catalogs.hpp"
#include "content/services.hpp"
#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::content {

class TrackedStore;

// Version and project ids per catalogue request.
inline constexpr size_t kPackBatch = 100;
// Files fetched at the same time: as many as the asset downloads, over as
// many connections to one host (HTTP/1.1) or streams of one (HTTP/2).
inline constexpr size_t kPackDownloads = 48;

using FolderSync = std::function<Status(const std::filesystem::path&)>;

class BulkInstaller final : public PackInstaller {
 public:
  // catalogs: where the catalogue and the files are fetched (its client
  // outlives this).
  // sync: how a folder's names are made durable; none: zarvo::sync_folder (tests
  // watch it or fail it).
  BulkInstaller(TrackedStore& tracked, Catalogs catalogs, FolderSync sync = {});

  // Fails only when the instance id is unsafe or the instance has no folder,
  // when a versions request fails (that request's error), or when content.json
  // cannot be saved (the save's error; fetched files stay). Everything else
  // that goes wrong with one entry puts it into `failed`.
  rt::Task<Result<PackContentResult>> install_pack_content(std::string instance_id,
                                                           std::vector<PackContentItem> items,
                                                           const Job& job) override;

  // Opaque: the downloads of one run hold it.
  class PathGate;

 private:
  TrackedStore& tracked_;
  const Catalogs catalogs_;
  FolderSync sync_folder_;
  // Downloads of one path through this installer wait for each other (the
  // App's one installer: two Apps share none).
  std::shared_ptr<PathGate> gate_;
};

}  // namespace zarvo::content
