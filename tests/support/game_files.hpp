#pragma once
// The shared game files as the running test's modules see them: fetched
// through the program's client, under the data folder of the test's own
// settings store (asked on each use, so a test that moves it is followed).
#include "minecraft/game_files.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::test {

inline const minecraft::GameFiles& game_files() {
  static const minecraft::GameFiles files{&http(), [] { return settings().data_dir(); }};
  return files;
}

}  // namespace zarvo::test
