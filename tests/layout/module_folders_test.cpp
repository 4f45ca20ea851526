// Dependencies between the module folders of src/ point one way: a module
// needs another through a port it owns, and the App wires the provider in.
// An include from a module to one that depends on it closes a loop of
// folders; these tests read every include of the tree and name the file and
// line of any that does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Include {
  std::string from;    // the including module folder
  std::string to;      // the included module folder
  std::string where;   // "folder/file.cpp:12"
};

// The includes between module folders (the directories directly under root),
// read from every C++ source and header: `#include "folder/..."` or
// `#include <folder/...>` naming another module folder. Includes of a folder
// that is no module (generated headers, libraries) are not arrows.
std::vector<Include> module_includes(const fs::path& root) {
  std::set<std::string> modules;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.is_directory()) modules.insert(entry.path().filename().string());
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const fs::path rel = fs::relative(entry.path(), root);
    if (std::distance(rel.begin(), rel.end()) < 2) continue;  // src/main.cpp belongs to no module
    const std::string from = rel.begin()->string();
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos || line[at] != '#') continue;
      at = line.find_first_not_of(" \t", at + 1);
      if (at == std::string::npos || line.compare(at, 7, "include") != 0) continue;
      at = line.find_first_of("\"<", at + 7);
      if (at == std::string::npos) continue;
      const size_t slash = line.find('/', at + 1);
      if (slash == std::string::npos) continue;
      const std::string to = line.substr(at + 1, slash - at - 1);
      if (to == from || !modules.contains(to)) continue;
      out.push_back({from, to, rel.string() + ":" + std::to_string(number)});
    }
  }
  return out;
}

using Graph = std::map<std::string, std::set<std::string>>;

Graph graph_of(const std::vector<Include>& includes) {
  Graph g;
  for (const auto& i : includes) g[i.from].insert(i.to);
  return g;
}

// The folders from which `target` can be reached through includes: the
// modules that stand on it.
std::set<std::string> standing_on(const Graph& g, const std::string& target) {
  std::set<std::string> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [from, tos] : g) {
      if (out.contains(from)) continue;
      if (tos.contains(target) || std::any_of(tos.begin(), tos.end(), [&](const auto& t) { return out.contains(t); })) {
        out.insert(from);
        grew = true;
      }
    }
  }
  return out;
}

// The includes of `folder` that run back up: to a folder that itself reaches
// `folder`.
std::vector<Include> back_up_from(const std::vector<Include>& includes, const std::string& folder) {
  const auto above = standing_on(graph_of(includes), folder);
  std::vector<Include> out;
  for (const auto& i : includes)
    if (i.from == folder && above.contains(i.to)) out.push_back(i);
  return out;
}

// Every loop of folders, each as the sorted set of the folders in it.
std::vector<std::set<std::string>> loops(const std::vector<Include>& includes) {
  const Graph g = graph_of(includes);
  std::vector<std::set<std::string>> out;
  std::set<std::string> seen;
  for (const auto& [folder, tos] : g) {
    if (seen.contains(folder)) continue;
    const auto above = standing_on(g, folder);
    if (!above.contains(folder)) continue;
    // The folders of the loop through `folder`: those it reaches that reach it.
    std::set<std::string> loop;
    for (const auto& other : above)
      if (other == folder || standing_on(g, other).contains(folder)) loop.insert(other);
    seen.insert(loop.begin(), loop.end());
    out.push_back(loop);
  }
  return out;
}

std::string describe(const std::vector<Include>& includes) {
  std::string out;
  for (const auto& i : includes) out += "  " + i.where + " includes " + i.to + "/\n";
  return out;
}

class TinyTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zarvo-layout-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

// The reader itself, on trees small enough to see the answer: what counts as
// an include of another module and what runs back up.
TEST_F(TinyTree, ReadsIncludesAsTheCompilerWould) {
  write("core/a.hpp", "#pragma once\n");
  write("low/port.hpp", "#pragma once\n#include \"core/a.hpp\"\n");
  write("low/low.cpp",
        "#include \"low/port.hpp\"\n"
        "// #include \"high/high.hpp\" (a comment names no include)\n"
        "#include <nlohmann/json.hpp>\n"
        "#include \"contract/args/x.hpp\"\n");
  write("high/high.hpp", "#pragma once\n#include \"low/port.hpp\"\n");
  write("high/high.cpp", "  #  include <low/port.hpp>\n");
  write("main.cpp", "#include \"high/high.hpp\"\n");
  const auto includes = module_includes(root_);
  EXPECT_EQ(includes.size(), 3u) << describe(includes);
  EXPECT_TRUE(back_up_from(includes, "low").empty());
  EXPECT_TRUE(loops(includes).empty());

  write("low/low.hpp", "#pragma once\n\n#include \"high/high.hpp\"\n");
  const auto after = module_includes(root_);
  const auto back = back_up_from(after, "low");
  ASSERT_EQ(back.size(), 1u) << describe(after);
  EXPECT_EQ(back[0].where, "low/low.hpp:3");
  EXPECT_EQ(back[0].to, "high");
  ASSERT_EQ(loops(after).size(), 1u);
  EXPECT_EQ(loops(after)[0], (std::set<std::string>{"high", "low"}));
}

TEST_F(TinyTree, ALoopThroughSeveralFoldersIsOneLoop) {
  write("a/a.cpp", "#include \"b/b.hpp\"\n");
  write("b/b.hpp", "#include \"c/c.hpp\"\n");
  write("c/c.hpp", "#include \"a/a.hpp\"\n");
  write("a/a.hpp", "\n");
  write("d/d.cpp", "#include \"a/a.hpp\"\n");
  const auto found = loops(module_includes(root_));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (std::set<std::string>{"a", "b", "c"}));
}

const fs::path kSource = ZARVO_SOURCE_TREE;

// The modules below the services that consume them: what they need of a
// module above them (the compatibility fixer, the preset lists, the
// installer, the running games) is a port of their own, wired by the App.
TEST(ModuleFolders, NoIncludeRunsBackUpFromInstancesOrContent) {
  if (!fs::is_directory(kSource / "instances")) GTEST_SKIP() << "the source tree is not at " << kSource;
  const auto includes = module_includes(kSource);
  for (const std::string folder : {"instances", "content"}) {
    const auto back = back_up_from(includes, folder);
    EXPECT_TRUE(back.empty()) << folder << "/ includes modules that stand on it:\n" << describe(back);
  }
}

// The one loop allowed is the log's: core's state file and task scope write
// through the log, which is built into the same library.
TEST(ModuleFolders, FormNoLoopButTheLogs) {
  if (!fs::is_directory(kSource / "core")) GTEST_SKIP() << "the source tree is not at " << kSource;
  const auto includes = module_includes(kSource);
  for (const auto& loop : loops(includes)) {
    if (loop == std::set<std::string>{"core", "logger"}) continue;
    std::vector<Include> inside;
    for (const auto& i : includes)
      if (loop.contains(i.from) && loop.contains(i.to)) inside.push_back(i);
    ADD_FAILURE() << "a loop of " << loop.size() << " module folders:\n" << describe(inside);
  }
}

}  // namespace
