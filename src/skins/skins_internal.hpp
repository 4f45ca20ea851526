#pragma once
// Inside the skins module: the library's index store.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/state_file.hpp"
#include "skins/skins.hpp"

namespace zarvo::skins {

struct LibraryIndex {
  std::vector<SkinEntry> entries;
};

// The index file: a list of records, keys in a fixed order. A record that
// cannot be used is skipped with a WARN line instead of failing the library.
struct IndexCodec {
  static LibraryIndex fresh() { return {}; }
  static std::string encode(const LibraryIndex& index);
  static Result<LibraryIndex> decode(const Json& json);
};

class SkinLibrary {
 public:
  explicit SkinLibrary(std::filesystem::path folder);
  const std::filesystem::path& folder() const { return folder_; }
  StateFile<LibraryIndex, IndexCodec>& index() { return index_; }
  std::filesystem::path picture(const std::string& id) const;
  // A regular file, not a link: a listed picture is one the library wrote.
  bool has_picture(const std::string& id) const;

 private:
  std::filesystem::path folder_;
  StateFile<LibraryIndex, IndexCodec> index_;
};

// Without white space (as Unicode defines it) at both ends.
std::string trim_unicode(std::string_view s);

}  // namespace zarvo::skins
