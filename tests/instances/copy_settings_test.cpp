/*
 * Checks the command that copies chosen kinds of settings from one instance's game folder to
 * another's. Each test lays out files in the source and the target, runs the copy and looks at the
 * returned file count, the target's content and the dated backup of what was replaced. Whole
 * worlds, symbolic links and refused requests have their own tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/support.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using nlohmann::json;
using test::InstancesWorld;

namespace {

// Fixture with two stored instances and short helpers for writing, reading and copying between
// their game folders.
class CopySettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstancesWorld::module(); }
  // The ids follow from the names, "Src" to "src" and "Dst" to "dst", which is why the paths can
  // be asked for by id. The reset comes first so that both instances are created in a fresh world.
  void SetUp() override {
    InstancesWorld::reset();
    Instance a, b;
    a.name = "Src";
    b.name = "Dst";
    ASSERT_TRUE(store().create(a));
    ASSERT_TRUE(store().create(b));
    S = store().game_dir("src");
    T = store().game_dir("dst");
  }
  void TearDown() override { InstancesWorld::reset(); }
  InstanceStore& store() { return InstancesWorld::module().store(); }
  void put(const fs::path& p, const std::string& text) { ASSERT_TRUE(write_file_atomic(p, text)); }
  // Returns a marker for an unreadable file, so a comparison fails with readable text instead of
  // dereferencing an empty result.
  std::string get(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : "<missing>";
  }
  // The defaults copy from source to target; the refusal tests override the ids.
  test::Answer copy(json parts, std::string from = "src", std::string to = "dst") {
    return test::call("copy_instance_settings", {{"from", from}, {"to", to}, {"parts", parts}});
  }
  // Returns the first entry the iterator gives, in no fixed order, so it is meaningful only while
  // a single backup exists. It throws if the backup folder is absent.
  fs::path stamp_dir() {
    for (auto& e : fs::directory_iterator(T / "settings-backup")) return e.path();
    return {};
  }

  fixtures::GameFilesEnv env;
  fs::path S, T;
};

}  // namespace

TEST_F(CopySettings, CategoriesAndBackups) {
  put(S / "options.txt", "new options");
  put(S / "servers.dat", "servers");
  put(S / "config/zarvo.json", "zarvo new");
  put(S / "config/sodium.json", "sodium");
  put(S / "defaultconfigs/x.toml", "x");
  put(T / "config/zarvo.json", "zarvo old");
  // Nothing chosen and an unknown part both succeed with a count of 0 and leave no backup folder.
  EXPECT_EQ(copy(json::array()).value, 0);
  EXPECT_EQ(copy({"unknown"}).value, 0);
  EXPECT_FALSE(fs::exists(T / "settings-backup"));

  // Only "options.txt" counts here; "servers.dat" is in the source as well but is not part of
  // "game".
  EXPECT_EQ(copy({"game"}).value, 1);
  EXPECT_EQ(get(T / "options.txt"), "new options");
  EXPECT_FALSE(fs::exists(T / "settings-backup"));  // nothing was replaced

  // The two files are "sodium.json" and "x.toml". "zarvo.json" lies in the same config folder but
  // has its own part, so the target's version stays.
  EXPECT_EQ(copy({"mods"}).value, 2);
  EXPECT_EQ(get(T / "config/zarvo.json"), "zarvo old");
  // Clears any earlier backup so that `stamp_dir` below can find only the one from the next copy.
  fs::remove_all(T / "settings-backup");

  put(T / "options.txt", "old options");
  // Order of parts does not matter; zarvo.json is copied once and its backup
  // is the target's own file.
  auto a = copy({"zarvo", "mods", "game", "zarvo"});
  ASSERT_TRUE(a.ok) << a.text();
  // Four files: options.txt, zarvo.json, sodium.json and x.toml. Naming "zarvo" twice adds
  // nothing.
  EXPECT_EQ(a.value, 4);
  EXPECT_EQ(get(T / "config/zarvo.json"), "zarvo new");
  const fs::path B = stamp_dir();
  EXPECT_EQ(get(B / "options.txt"), "old options");
  EXPECT_EQ(get(B / "config/zarvo.json"), "zarvo old");
  // The stamp depends on the clock, so only its length is compared.
  EXPECT_EQ(B.filename().string().size(), std::string("2025-01-31_18-05-09").size());
}

TEST_F(CopySettings, WorldsReplaceTheTargetWorldWhole) {
  put(S / "saves/W/level.dat", "src level");
  put(S / "saves/W/region/r.0.0.mca", "src region");
  put(S / "saves/W/session.lock", "lock");
  put(T / "saves/W/level.dat", "dst level");
  put(T / "saves/W/region/r.9.9.mca", "dst only region");
  put(T / "saves/Other/level.dat", "other");
  auto a = copy({"worlds"});
  ASSERT_TRUE(a.ok) << a.text();
  // Counts level.dat and the region file; session.lock is left out of the copy.
  EXPECT_EQ(a.value, 2);
  EXPECT_EQ(get(T / "saves/W/level.dat"), "src level");
  EXPECT_EQ(get(T / "saves/W/region/r.0.0.mca"), "src region");
  // No merge: the target world's own region file is gone from the live world...
  EXPECT_FALSE(fs::exists(T / "saves/W/region/r.9.9.mca"));
  EXPECT_FALSE(fs::exists(T / "saves/W/session.lock"));
  // ...and kept whole in the backup.
  const fs::path B = stamp_dir();
  EXPECT_EQ(get(B / "saves/W/level.dat"), "dst level");
  EXPECT_EQ(get(B / "saves/W/region/r.9.9.mca"), "dst only region");
  EXPECT_EQ(get(T / "saves/Other/level.dat"), "other");
  // A hidden working entry left beside the worlds would fail here.
  for (auto& e : fs::directory_iterator(T / "saves"))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

TEST_F(CopySettings, LinksAreNeverFollowed) {
  const fs::path outside = env.home.root() / "secret";
  put(outside / "key.txt", "secret");
  fs::create_directories(S / "resourcepacks");
  // Three kinds of link: to a folder outside the game, back to its own parent, which would recurse
  // without end if followed, and to a single file.
  fs::create_directory_symlink(outside, S / "resourcepacks/link");
  fs::create_directory_symlink(S / "resourcepacks", S / "resourcepacks/loop");
  fs::create_symlink(outside / "key.txt", S / "options.txt");
  put(S / "resourcepacks/pack.zip", "pack");
  auto a = copy({"packs", "game"});
  ASSERT_TRUE(a.ok) << a.text();
  // Just pack.zip, the one regular file among the chosen parts.
  EXPECT_EQ(a.value, 1);
  EXPECT_FALSE(fs::exists(T / "resourcepacks/link"));
  // `exists` follows links and the link's target is there, so this would also notice the link
  // itself being copied.
  EXPECT_FALSE(fs::exists(T / "options.txt"));
}

TEST_F(CopySettings, Refusals) {
  // The same id on both sides is refused before either is looked up, so the unknown "nope" gets
  // this message and not the one about a missing instance.
  EXPECT_EQ(copy({"game"}, "nope", "nope").text(), "Pick a different instance");
  EXPECT_EQ(copy({"game"}, "nope", "dst").text(), "Instance nope doesn't exist");
  EXPECT_EQ(copy({"game"}, "src", "../dst").text(), "Instance ../dst doesn't exist");
  EXPECT_EQ(copy({"game"}, "src", "missing").text(), "Instance missing doesn't exist");
  EXPECT_FALSE(fs::exists(store().instance_dir("missing")));
  // It is the target's game that is running here, and the source has a file to copy, so an ignored
  // refusal would show in the target.
  InstancesWorld::running->set({"dst"});
  put(S / "options.txt", "x");
  EXPECT_EQ(copy({"game"}).text(), "This instance's game is running. Close the game first, then try again.");
  EXPECT_FALSE(fs::exists(T / "options.txt"));
  env.set_language("cs");
  EXPECT_EQ(copy({"game"}, "a", "a").text(), "Vyber jinou instanci");
}
