#pragma once
// Makes keeping a state file aside impossible, for anyone (root included):
// every name it could be kept under is taken by a folder that is not empty.
#include <filesystem>
#include <string>

#include "core/fs.hpp"

namespace zarvo::test {

inline std::filesystem::path kept_aside_name(const std::filesystem::path& path, int n) {
  std::filesystem::path bad = path;
  bad += n == 1 ? std::string(".bad") : ".bad-" + std::to_string(n);
  return bad;
}

inline void block_keeping_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= kKeptAsideLimit; ++n) std::filesystem::create_directories(kept_aside_name(path, n) / "full");
}

}  // namespace zarvo::test
