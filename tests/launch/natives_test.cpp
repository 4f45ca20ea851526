/*
 * Checks how a launch puts its files in place: extract_natives flattens libraries out of jars into
 * one folder, ensure_version_jar gives a version its own copy of the game jar, and choose_java
 * settles which Java program runs. The work is done on real files below a temporary home, and the
 * tests then look at names, contents and leftovers. Much of it concerns repeated launches and
 * broken or hostile input, where existing natives must stay and a refused jar must leave nothing
 * behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "java/java.hpp"
#include "launch/natives.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"
#include "support/fixtures/env.hpp"
#include "support/task_job.hpp"

using namespace zarvo;
using namespace zarvo::launch;
using namespace zarvo::fixtures;
using nlohmann::json;

namespace {

// Sorted, since a directory iterator gives no fixed order. The error_code overloads keep a missing
// folder from throwing: it yields an empty list, so an absent folder and an empty one look alike
// here.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Natives : public ::testing::Test {
 protected:
  // Calling it again with the same name replaces the jar, which the second-launch check and the
  // case loop rely on.
  fs::path jar(const std::string& name, const std::vector<ZipEntry>& entries) {
    const fs::path path = home.root() / "jars" / name;
    EXPECT_TRUE(write_file_atomic(path, zip_bytes(entries)));
    return path;
  }
  fs::path natives() const { return home.root() / "data/meta/natives/1.8.9"; }

  test::TempHome home;
};

}  // namespace

TEST_F(Natives, FlatFilesWithoutManifestsOrFolders) {
  // The third value is a Unix mode: 040755 marks a folder entry. linux/x64/liblwjgl.so has to land
  // as liblwjgl.so, without its folders.
  const fs::path a = jar("lwjgl-natives.jar", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                               {"META-INF/", "", 040755},
                                               {"linux/", "", 040755},
                                               {"linux/x64/", "", 040755},
                                               {"linux/x64/liblwjgl.so", "lwjgl-a"},
                                               {"libopenal.so", "openal-a"},
                                               {"META-INFO.txt", "meta-info"}});
  const fs::path b = jar("other-natives.jar", {{"liblwjgl.so", "lwjgl-b"}, {"deep/libglfw.so", "glfw-b"}});
  Status first = extract_natives({a, b}, natives());
  ASSERT_TRUE(first) << first.error().render();
  // "META-INFO.txt" begins with "META-INF" too.
  EXPECT_EQ(names_in(natives()), (std::vector<std::string>{"libglfw.so", "liblwjgl.so", "libopenal.so"}));
  EXPECT_EQ(*read_file(natives() / "liblwjgl.so"), "lwjgl-a");  // the first jar wins
  EXPECT_EQ(*read_file(natives() / "libglfw.so"), "glfw-b");
  // No staging folder is left beside the natives.
  EXPECT_EQ(names_in(natives().parent_path()), (std::vector<std::string>{"1.8.9"}));

  // A second launch writes nothing, even over a file the jar now holds differently.
  const fs::path changed = jar("lwjgl-natives.jar", {{"linux/x64/liblwjgl.so", "lwjgl-new"}, {"libopenal.so", "x"}});
  struct stat before {};
  ASSERT_EQ(::stat((natives() / "libopenal.so").c_str(), &before), 0);
  ASSERT_TRUE(extract_natives({changed, b}, natives()));
  // The jar's new content differs in size too, 9 bytes against 7, so an existing native is kept
  // whatever the jar now holds, unlike the version jar copy further down.
  EXPECT_EQ(*read_file(natives() / "liblwjgl.so"), "lwjgl-a");
  EXPECT_EQ(*read_file(natives() / "libopenal.so"), "openal-a");
}

TEST_F(Natives, HostileAndBrokenJars) {
  const fs::path outside = home.root() / "jars";
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: succeeds
    std::vector<std::string> written;
  };
  // In the first case libok.so comes before the bad entry and still must not appear: one bad entry
  // refuses the whole jar. Mode 0120777 marks a symbolic link, whose content is its target. The
  // manifest-only jar succeeds and leaves an empty folder.
  const std::vector<Case> cases = {
      {"entry climbing out", {{"libok.so", "ok"}, {"../../../../escape.so", "evil"}}, "escape.so", {}},
      {"absolute entry", {{"/tmp/zarvo-abs-escape.so", "evil"}}, "zarvo-abs-escape.so", {}},
      {"link entry pointing out", {{"liblink.so", "/etc/passwd", 0120777}, {"libreal.so", "real"}}, "liblink.so", {}},
      {"only a manifest", {{"META-INF/MANIFEST.MF", "m"}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Starts each case without the folder, because extraction leaves existing files in place.
    fs::remove_all(natives(), ec);
    const fs::path j = jar("case.jar", c.entries);
    Status s = extract_natives({j}, natives());
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().render();
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().render().find(path_to_utf8(j)), std::string::npos) << s.error().render();
    }
    EXPECT_EQ(names_in(natives()), c.written);
    // Even after a refusal the target folder exists, with no staging folder beside it.
    EXPECT_EQ(names_in(natives().parent_path()), (std::vector<std::string>{"1.8.9"}));
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"case.jar"}));
    EXPECT_FALSE(exists_quiet("/tmp/zarvo-abs-escape.so"));
  }

  // A jar that is missing or no archive.
  const fs::path missing = home.root() / "jars/missing.jar";
  Status s = extract_natives({missing}, natives());
  ASSERT_FALSE(s);
  // Said in the user's language, naming the jar.
  EXPECT_EQ(s.error().chain().front(),
            tr("Nelze otevřít " + missing.string(), "Can't open " + missing.string()));
  // The front of the error chain says what failed; the rendered text also gives the system's
  // reason. tr picks the expected text as well, so the check isn't tied to one language.
  EXPECT_NE(s.error().render().find(tr("Soubor nebo složka neexistuje", "No such file or directory")),
            std::string::npos)
      << s.error().render();
  ASSERT_TRUE(write_file_atomic(home.root() / "jars/not-a-zip.jar", "not a zip"));
  EXPECT_FALSE(extract_natives({home.root() / "jars/not-a-zip.jar"}, natives()));
}

TEST_F(Natives, FileAlreadyThroughALinkIsNotWrittenThrough) {
  const fs::path outside = home.root() / "outside.so";
  fs::create_directories(natives());
  // The target doesn't exist. Opening libplanted.so for writing would follow the link and create
  // outside.so, which the check below rules out.
  fs::create_symlink(outside, natives() / "libplanted.so");  // dangling
  const fs::path j = jar("n.jar", {{"libplanted.so", "evil"}, {"libfine.so", "fine"}});
  ASSERT_TRUE(extract_natives({j}, natives()));
  EXPECT_FALSE(exists_quiet(outside));
  EXPECT_EQ(*read_file(natives() / "libfine.so"), "fine");
}

TEST(JavaMajor, RequiredAndMapped) {
  struct Case {
    std::string name;
    json version;
    uint32_t required;
    uint32_t runtime;
  };
  // A missing or non-integer major, a negative one or one beyond 32 bits counts as 8. 4294967317
  // is 2^32 + 21, so cutting it to 32 bits would give 21 instead. Zero passes as a number, and
  // normalize_major then turns it into 8.
  const std::vector<Case> cases = {
      {"none", json::object(), 8, 8},
      {"8", {{"javaVersion", {{"majorVersion", 8}}}}, 8, 8},
      {"16 runs on 17", {{"javaVersion", {{"majorVersion", 16}}}}, 16, 17},
      {"9 runs on 17", {{"javaVersion", {{"majorVersion", 9}}}}, 9, 17},
      {"17", {{"javaVersion", {{"majorVersion", 17}}}}, 17, 17},
      {"21", {{"javaVersion", {{"majorVersion", 21}}}}, 21, 21},
      {"25", {{"javaVersion", {{"majorVersion", 25}}}}, 25, 25},
      {"0", {{"javaVersion", {{"majorVersion", 0}}}}, 0, 8},
      {"negative", {{"javaVersion", {{"majorVersion", -17}}}}, 8, 8},
      {"fraction", {{"javaVersion", {{"majorVersion", 17.5}}}}, 8, 8},
      {"text", {{"javaVersion", {{"majorVersion", "21"}}}}, 8, 8},
      {"not an object", {{"javaVersion", 21}}, 8, 8},
      {"beyond 32 bits", {{"javaVersion", {{"majorVersion", 4294967317ull}}}}, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(required_java_major(c.version), c.required);
    EXPECT_EQ(java::normalize_major(required_java_major(c.version)), c.runtime);
  }
}

class VersionJar : public ::testing::Test {
 protected:
  fs::path jar_of(const std::string& id) { return *minecraft::version_jar_path(env.meta(), id); }
  GameFilesEnv env;
};

TEST_F(VersionJar, OwnJarOrCopyOfTheGameJar) {
  env.write_local_version("1.21.4", {{"id", "1.21.4"}});
  env.write_local_version("fabric-1.21.4", {{"id", "fabric-1.21.4"}, {"inheritsFrom", "1.21.4"}, {"jar", "1.21.4"}});
  // "chained" names no jar and reaches the game through two steps: chained, fabric-1.21.4, 1.21.4.
  // It still gets a copy under its own id.
  env.write_local_version("chained", {{"id", "chained"}, {"inheritsFrom", "fabric-1.21.4"}});

  // Its own jar: the path, without looking at the disk.
  auto own = ensure_version_jar(env.meta(), "1.21.4");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, jar_of("1.21.4"));

  // No game jar to copy from.
  auto missing = ensure_version_jar(env.meta(), "fabric-1.21.4");
  ASSERT_FALSE(missing);
  // A failed copy must leave no file that a later launch could take for the jar.
  EXPECT_FALSE(exists_quiet(jar_of("fabric-1.21.4")));

  ASSERT_TRUE(write_file_atomic(jar_of("1.21.4"), "game-jar-v1"));
  for (const std::string id : {"fabric-1.21.4", "chained"}) {
    auto copy = ensure_version_jar(env.meta(), id);
    ASSERT_TRUE(copy) << copy.error().render();
    EXPECT_EQ(*copy, jar_of(id));
    EXPECT_EQ(*read_file(*copy), "game-jar-v1");
  }
  // Same size: kept as it is; another size: copied again.
  ASSERT_TRUE(write_file_atomic(jar_of("1.21.4"), "game-jar-v2"));
  // The copy is compared by size: "game-jar-v1" and "game-jar-v2" are both 11 bytes, so the old
  // copy stays, while "game-jar-v3, longer" has 19 and replaces it.
  ASSERT_TRUE(ensure_version_jar(env.meta(), "fabric-1.21.4"));
  EXPECT_EQ(*read_file(jar_of("fabric-1.21.4")), "game-jar-v1");
  ASSERT_TRUE(write_file_atomic(jar_of("1.21.4"), "game-jar-v3, longer"));
  ASSERT_TRUE(ensure_version_jar(env.meta(), "fabric-1.21.4"));
  EXPECT_EQ(*read_file(jar_of("fabric-1.21.4")), "game-jar-v3, longer");
  // No part file is left beside it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(jar_of("fabric-1.21.4").parent_path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fabric-1.21.4.jar", "fabric-1.21.4.json"}));
}

class JavaChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A managed Java 17 already in place: nothing is fetched.
    managed = java::runtime_dir(env.data(), 17) / "jdk-17" / "bin" / "java";
    ASSERT_TRUE(write_file_atomic(managed, "#!/bin/sh\n", 0755));
  }
  fs::path managed;
  GameFilesEnv env;
};

TEST_F(JavaChoiceTest, OwnProgramFolderOrFallback) {
  const fs::path own_dir = env.home.root() / "jdks";
  ASSERT_TRUE(write_file_atomic(own_dir / "plain/java", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(write_file_atomic(own_dir / "home/bin/java", "#!/bin/sh\n", 0755));
  fs::create_directories(own_dir / "empty");
  struct Case {
    std::string name;
    std::string java_path;
    fs::path program;
    std::optional<uint32_t> major;
    std::string warning;
  };
  // A path the user sets is used if it is a program, a folder holding java or a Java home with
  // bin/java; major then stays empty. Otherwise the managed Java is taken, and a bad path costs a
  // logged warning, not an error.
  const std::vector<Case> cases = {
      {"the program itself", (own_dir / "plain/java").string(), own_dir / "plain/java", std::nullopt, ""},
      {"folder holding java", (own_dir / "plain").string(), own_dir / "plain/java", std::nullopt, ""},
      {"Java home folder", (own_dir / "home").string(), own_dir / "home/bin/java", std::nullopt, ""},
      {"missing path", (own_dir / "gone/java").string(), managed, 17u, "does not exist"},
      {"folder without java", (own_dir / "empty").string(), managed, 17u, "is a folder without java"},
      {"none set", "", managed, 17u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The required 16 maps to 17, whose runtime SetUp put in place.
    auto got = run(choose_java(env.files, c.java_path, 16, *test::task_job("demo")));
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(got->program, c.program);
    EXPECT_EQ(got->major, c.major);
    if (!c.warning.empty()) {
      // The log grows from case to case, so the path in front of the text ties a warning to its
      // case.
      EXPECT_NE(env.log_text().find(c.java_path + " " + c.warning), std::string::npos) << env.log_text();
    }
  }
  EXPECT_TRUE(env.server.requests().empty());
}
