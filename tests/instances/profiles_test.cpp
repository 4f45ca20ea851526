/*
 * Runs the mod profile commands through the test dispatcher and checks their effect in two places,
 * the file names in the mods folder and the stored record. Saving puts the names of the enabled
 * mods into the record, applying renames files so that the listed ones lose the .disabled suffix
 * and other mods gain it, and deleting drops the entry. The module is shared by the tests, while
 * each test has its own environment and creates the instance p in it anew.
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

class ModProfiles : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, so the commands are registered by the time
  // run() sends one.
  static void SetUpTestSuite() { InstancesWorld::module(); }
  void SetUp() override {
    // The name P yields the id p, which run() and the tests rely on, and creating it also makes
    // the mods folder that put() writes into.
    Instance i;
    i.name = "P";
    ASSERT_TRUE(store().create(i));
    mods = store().game_dir("p") / "mods";
  }
  InstanceStore& store() { return InstancesWorld::module().store(); }
  // A failed ASSERT_TRUE returns from put() alone: the test is marked as failed but goes on.
  void put(const std::string& f) { ASSERT_TRUE(write_file_atomic(mods / f, f)); }
  // A set, because the order in which a directory is iterated is unspecified.
  std::set<std::string> on_disk() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(mods)) out.insert(e.path().filename().string());
    return out;
  }
  test::Answer run(const char* cmd, const std::string& name) {
    return test::call(cmd, {{"instance", "p"}, {"name", name}});
  }
  fixtures::GameFilesEnv env;
  fs::path mods;
};

}  // namespace

TEST_F(ModProfiles, SaveApplyDelete) {
  put("sodium.jar");
  put("lithium.jar.disabled");
  put("Iris.jar");
  put("readme.txt");
  ASSERT_TRUE(run("save_mod_profile", "pvp").ok);
  auto rec = *store().load("p");
  EXPECT_EQ(rec.modProfile, "pvp");
  std::vector<std::string> saved = rec.modProfiles.at("pvp");
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"Iris.jar", "sodium.jar"}));

  // Edit the profile so it names lithium and a differently-cased sodium.
  ASSERT_TRUE(store().patch("p", [](Instance& i) {
    // Sodium.jar differs from the file on disk in case, and gone.jar has no file at all, which
    // must not make the apply fail.
    i.modProfiles["mix"] = {"lithium.jar", "Sodium.jar", "gone.jar"};
    return Status{};
  }));
  put("added-later.zip");
  auto a = run("apply_mod_profile", "mix");
  ASSERT_TRUE(a.ok) << a.text();
  // Names match by exact case, so sodium.jar is disabled although the profile lists Sodium.jar.
  // The zip file was added after the save and isn't listed, so it is disabled too, while
  // readme.txt isn't treated as a mod.
  EXPECT_EQ(on_disk(), (std::set<std::string>{"sodium.jar.disabled", "lithium.jar", "Iris.jar.disabled",
                                              "readme.txt", "added-later.zip.disabled"}));
  EXPECT_EQ(store().load("p")->modProfile, "mix");
  // Applying what is in force renames nothing.
  ASSERT_TRUE(run("apply_mod_profile", "mix").ok);
  EXPECT_EQ(on_disk().count("lithium.jar"), 1u);

  // An unknown profile is refused before any file is renamed.
  auto missing = run("apply_mod_profile", "nope");
  EXPECT_EQ(missing.text(), "Profile nope doesn't exist");
  EXPECT_EQ(on_disk().count("lithium.jar"), 1u);

  // Deleting a profile that isn't in force leaves modProfile alone; deleting the one in force
  // clears it. A name that was never saved is no error.
  ASSERT_TRUE(run("delete_mod_profile", "pvp").ok);
  EXPECT_EQ(store().load("p")->modProfile, "mix");
  ASSERT_TRUE(run("delete_mod_profile", "mix").ok);
  EXPECT_EQ(store().load("p")->modProfile, "");
  EXPECT_TRUE(run("delete_mod_profile", "never-was").ok);
  EXPECT_TRUE(store().load("p")->modProfiles.empty());

  // No enabled mod: an empty profile.
  fs::remove(mods / "lithium.jar");
  ASSERT_TRUE(run("save_mod_profile", "empty").ok);
  EXPECT_TRUE(store().load("p")->modProfiles.at("empty").empty());

  EXPECT_EQ(test::call("save_mod_profile", {{"instance", "nope"}, {"name", "a"}}).text(), "Instance nope doesn't exist");
}

// A profile's name is a key compared byte for byte, never a path: every text
// is saved, applied and deleted as itself, and no file or folder is made of it.
TEST_F(ModProfiles, AnyTextIsAProfileName) {
  put("sodium.jar");
  const std::vector<std::string> names = {"", "PvP/Survival", "../x", ".", "..", "a\\b", "Šťovík", "pvp", "PVP"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto a = run("save_mod_profile", name);
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_EQ(store().load("p")->modProfile, name);
  }
  auto rec = *store().load("p");
  // Equal sizes show that no two names were merged, not even pvp and PVP.
  EXPECT_EQ(rec.modProfiles.size(), names.size());
  for (const std::string& name : names) EXPECT_EQ(rec.modProfiles.at(name), std::vector<std::string>{"sodium.jar"});
  // Saved and read back through instance.json unchanged.
  fs::rename(mods / "sodium.jar", mods / "sodium.jar.disabled");
  ASSERT_TRUE(run("apply_mod_profile", "PvP/Survival").ok);
  EXPECT_TRUE(fs::exists(mods / "sodium.jar"));
  EXPECT_EQ(store().load("p")->modProfile, "PvP/Survival");
  ASSERT_TRUE(run("delete_mod_profile", "PvP/Survival").ok);
  EXPECT_EQ(store().load("p")->modProfile, "");
  EXPECT_EQ(store().load("p")->modProfiles.count("PvP/Survival"), 0u);
  EXPECT_EQ(store().load("p")->modProfiles.count("PvP"), 0u);
  // Nothing was made of a name.
  for (const char* made : {"PvP", "x", "Survival"}) {
    EXPECT_FALSE(fs::exists(store().game_dir("p") / made));
    EXPECT_FALSE(fs::exists(store().instance_dir("p") / made));
  }
}

TEST_F(ModProfiles, AFailedRenameKeepsTheRecord) {
  // The profile "none" lists nothing, so applying it has to rename a.jar to a.jar.disabled, and a
  // file can't be renamed over a folder.
  put("a.jar");
  ASSERT_TRUE(store().patch("p", [](Instance& i) {
    i.modProfiles["none"] = {};
    i.modProfile = "before";
    return Status{};
  }));
  fs::create_directories(mods / "a.jar.disabled" / "blocker");  // a non-empty folder in the way
  auto a = run("apply_mod_profile", "none");
  EXPECT_FALSE(a.ok);
  // The profile in force changes in the record only if the renames went through.
  EXPECT_EQ(store().load("p")->modProfile, "before");
}
