#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "commands/builtin.hpp"
#include "core/fs.hpp"
#include "instances/support.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using nlohmann::json;
using test::InstancesWorld;

namespace {

// Fixture for all command tests. GoogleTest builds `env` anew for each test before `SetUp` and
// destroys it after `TearDown`, so both resets run while the test's own environment is in place.
class InstanceCommands : public ::testing::Test {
 protected:
  // Runs once before the first fixture object exists, so the module is already there when a test
  // first asks for its store.
  static void SetUpTestSuite() { InstancesWorld::module(); }
  // The fakes are statics shared with other suites, and some tests leave values in them, so they
  // are reset on both sides of each test.
  void SetUp() override { InstancesWorld::reset(); }
  void TearDown() override { InstancesWorld::reset(); }

  fixtures::GameFilesEnv env;
  InstanceStore& store() { return InstancesWorld::module().store(); }

  // Creates an instance through the command and returns the answered record. `extra` holds further
  // fields of the instance; `name` is written last and wins over a name in it. The check is an
  // EXPECT because a fatal assertion cannot be used in a function that returns a value, so after a
  // failure the caller still goes on with whatever value the answer carries.
  json create(const std::string& name, json packs = json::array(), bool optimize = false,
              json extra = json::object()) {
    json inst = extra;
    inst["name"] = name;
    auto a = test::call("create_instance", {{"instance", inst}, {"packs", packs}, {"optimize", optimize}});
    EXPECT_TRUE(a.ok) << a.text();
    return a.value;
  }
};

}  // namespace

TEST_F(InstanceCommands, CreateWithoutPresetsAnswersTheStoredInstance) {
  // The id sent by the caller is ignored and made from the name instead: "My World!" becomes
  // "my-world", with the mark at the end leaving no dash. An empty loader is stored as "vanilla",
  // while `recordingMode` is kept as sent because no preset is chosen.
  auto v = create("My World!", json::array(), false, {{"recordingMode", true}, {"id", "../x"}, {"loader", ""}});
  EXPECT_EQ(v["id"], "my-world");
  EXPECT_EQ(v["loader"], "vanilla");
  EXPECT_EQ(v["template"], "");
  EXPECT_EQ(v["recordingMode"], true);
  EXPECT_EQ(v["problems"], json::array());
  EXPECT_TRUE(env.sink.named("progress").empty());
  EXPECT_TRUE(InstancesWorld::installer->take().empty());
  // A second creation of the same name gets the next id.
  EXPECT_EQ(create("My World!")["id"], "my-world-2");
  auto got = test::call("get_instance", {{"id", "my-world"}});
  ASSERT_TRUE(got.ok);
  // The raw text is compared because parsing into `nlohmann::json` sorts the keys; only the text
  // shows that `id` and `name` come first.
  EXPECT_EQ(got.raw.rfind(R"({"id":"my-world","name":"My World!",)", 0), 0u) << got.raw;
}

TEST_F(InstanceCommands, CreateSaysWhatItCouldNotDo) {
  // The preset lists are not there yet: nothing is claimed as installed.
  auto v = create("Fps", json::array(), true, {{"loader", "fabric"}});
  // Creation still succeeds. The template stays empty although `optimize` was set, and the reason
  // is reported in `problems` instead of as a failed call.
  EXPECT_EQ(v["template"], "");
  ASSERT_EQ(v["problems"].size(), 1u);
  EXPECT_EQ(v["problems"][0], "Preset mod sets are not available yet");
  EXPECT_TRUE(InstancesWorld::installer->take().empty());

  // Two mods are on offer and the installer is told to skip one. The recorded call therefore ends
  // in 2, the number requested, and the skipped mod is named in `problems`.
  InstancesWorld::presets->give({"sodium", "lithium"});
  InstancesWorld::installer->skip = {"lithium"};
  v = create("Cine", {"cinematic"}, false, {{"loader", "fabric"}});
  EXPECT_EQ(v["template"], "cinematic");
  // Nobody asked for recording here: the cinematic preset switches it on.
  EXPECT_EQ(v["recordingMode"], true);
  auto calls = InstancesWorld::installer->take();
  EXPECT_EQ(calls, (std::vector<std::string>{"mods cine 2", "project cine modrinth complementary-reimagined"}));
  // A fixer that cannot run is no problem of the new instance (the launch runs it again).
  EXPECT_EQ(v["problems"], json({"These mods could not be installed: lithium"}));
  auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  // The closing event has an empty label and `done` above `total`, so only the last event is
  // compared and not the ones before it.
  EXPECT_EQ(progress.back(), json({{"task", "cine"}, {"label", ""}, {"done", 1}, {"total", 0}}));
  // The stored record carries the template too.
  EXPECT_EQ(store().load("cine")->template_, "cinematic");
}

TEST_F(InstanceCommands, CreatePresetRules) {
  InstancesWorld::presets->give({"x"});
  // One row per rule: the inputs are the packs, the loader and the requested recording mode; the
  // rest is the expected result.
  struct Case {
    json packs;
    const char* loader;
    bool recording_in;
    const char* tmpl;
    bool recording;
    bool shader;
  };
  // The first pack names the template, but a later one still counts: "pvp" with "cinematic" gives
  // template "pvp" with recording on. A preset without cinematic turns recording off even when the
  // page sent true, as the "smp" row on fabric shows. The shader follows the loader too: "smp"
  // gets it on fabric and not on forge, and the plain "fps" choice goes without it.
  const Case cases[] = {
      {{"pvp", "cinematic"}, "quilt", false, "pvp", true, true},
      {{"smp"}, "fabric", true, "smp", false, true},
      {json::array(), "fabric", false, "fps", false, false},
      {{"smp"}, "forge", false, "smp", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Names the failing row in the test output, since all rows share the same checks.
    SCOPED_TRACE(c.packs.dump() + c.loader);
    // `optimize` is true just for the row without packs, which is how that row arrives at "fps".
    // The counter gives each instance its own name, so no id needs a suffix.
    auto v = create("c" + std::to_string(n++), c.packs, c.packs.empty(),
                    {{"loader", c.loader}, {"recordingMode", c.recording_in}});
    EXPECT_EQ(v["template"], c.tmpl);
    EXPECT_EQ(v["recordingMode"], c.recording);
    // The shader leaves no mark in the answered record that is checked here, so it is looked for
    // among the calls the installer recorded.
    bool shader = false;
    for (const auto& call : InstancesWorld::installer->take())
      if (call.find("complementary-reimagined") != std::string::npos) shader = true;
    EXPECT_EQ(shader, c.shader);
  }
}

TEST_F(InstanceCommands, ArgumentErrors) {
  // A negative number does not fit the unsigned field, so the arguments are refused before
  // anything is created. The message names the argument, the command and the offending value.
  auto a = test::call("create_instance", {{"instance", {{"ramMb", -1}}}, {"packs", json::array()}, {"optimize", false}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "invalid args `instance` for command `create_instance`: invalid value: integer `-1`, expected u32");
  // An empty instance object passes as an argument, so the error is about the absent `optimize`
  // key.
  a = test::call("create_instance", {{"instance", json::object()}, {"packs", json::array()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(),
            "invalid args `optimize` for command `create_instance`: command create_instance missing required key optimize");
  // Checked after both refusals: neither left a half-made instance behind.
  EXPECT_TRUE(store().list().empty());
  a = test::call("update_instance", {{"instance", "text"}});
  EXPECT_EQ(a.text(), "invalid args `instance` for command `update_instance`: invalid type: string \"text\", expected struct Instance");
}

TEST_F(InstanceCommands, UpdateKeepsWhatThePageDoesNotOwn) {
  // Sets up a record with a definite loader version, so that a later change of that one field can
  // be told apart from a change of name.
  create("Up", json::array(), false, {{"mcVersion", "1.20.1"}, {"loader", "fabric"}, {"loaderVersion", "0.15"}});
  // Writes straight to the store, because these are values the update command is expected not to
  // take from the page. Returning an empty `Status` reports success to `patch`.
  ASSERT_TRUE(store().patch("up", [](Instance& i) {
    i.installedId = "fabric-1.20.1";
    i.playtimeSecs = 500;
    i.lastPlayed = 77;
    i.template_ = "pvp";
    i.modProfiles = {{"p", {"a.jar"}}};
    return Status{};
  }));
  auto current = json::parse(test::call("get_instance", {{"id", "up"}}).raw);
  // Sends a whole record, as the page does: the last answer with `changes` laid over it. The
  // answer becomes the base of the next call, so the second update already carries what the first
  // one stored.
  auto update = [&](json changes) {
    json e = current;
    for (auto& [k, v] : changes.items()) e[k] = v;
    auto a = test::call("update_instance", {{"instance", e}});
    EXPECT_TRUE(a.ok) << a.text();
    current = a.value;
    return a.value;
  };
  // Everything but the name belongs to the launcher. The page's zero playtime, its template and
  // its empty profiles are dropped in favour of the stored values, and the call still succeeds.
  auto v = update({{"name", "New"}, {"playtimeSecs", 0}, {"created", 1}, {"template", "x"}, {"modProfiles", json::object()}});
  EXPECT_EQ(v["name"], "New");
  EXPECT_EQ(v["playtimeSecs"], 500);
  EXPECT_EQ(v["lastPlayed"], 77);
  EXPECT_EQ(v["template"], "pvp");
  EXPECT_EQ(v["modProfiles"], json({{"p", {"a.jar"}}}));
  // A new name does not touch what is installed, so the installed id survives this update.
  EXPECT_EQ(v["installedId"], "fabric-1.20.1");
  // Going from loader version 0.15 to 0.16 makes the recorded installation stale, so its id is
  // cleared.
  v = update({{"loaderVersion", "0.16"}});
  EXPECT_EQ(v["installedId"], "");
  EXPECT_EQ(store().load("up")->name, "New");

  // Updating an unknown id must not work as a creation, so the folder is checked as well as the
  // error.
  auto missing = test::call("update_instance", {{"instance", {{"id", "nope"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text(), "Instance nope doesn't exist");
  EXPECT_FALSE(fs::exists(store().instance_dir("nope")));
}

TEST_F(InstanceCommands, ListInstancesInCommandForm) {
  EXPECT_EQ(test::call("list_instances").raw, "[]");
  create("One");
  auto a = test::call("list_instances");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 1u);
  // As with a single instance, the key order is visible only in the raw text.
  EXPECT_EQ(a.raw.rfind(R"([{"id":"one","name":"One",)", 0), 0u);
}

TEST_F(InstanceCommands, RunningGameRefusesDeleteAndDuplicate) {
  create("Live");
  InstancesWorld::running->set({"live"});
  // Both commands share one refusal text, and it is the answer's error, not a null value.
  for (const char* cmd : {"delete_instance", "duplicate_instance"}) {
    auto a = test::call(cmd, {{"id", "live"}});
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.text(), "This instance's game is running. Close the game first, then try again.");
  }
  // The language is switched between two calls, so the text has to be chosen when the error is
  // made.
  env.set_language("cs");
  EXPECT_EQ(test::call("delete_instance", {{"id", "live"}}).text(),
            "Hra této instance právě běží. Nejdřív ji ukonči a pak to zkus znovu.");
  // The refused deletions must not have removed anything; the record is still there before the
  // game is marked as closed.
  EXPECT_TRUE(fs::exists(store().instance_dir("live") / "instance.json"));
  InstancesWorld::running->set({});
  EXPECT_TRUE(test::call("delete_instance", {{"id", "live"}}).ok);
  EXPECT_FALSE(fs::exists(store().instance_dir("live")));
  // Deleting an id that is already gone succeeds with null, so a repeated request is harmless to
  // the caller.
  auto again = test::call("delete_instance", {{"id", "live"}});
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());
}

TEST_F(InstanceCommands, DuplicateThroughDispatch) {
  create("Survival");
  auto a = test::call("duplicate_instance", {{"id", "survival"}});
  ASSERT_TRUE(a.ok) << a.text();
  // The copy's id is made from its new name: in "Survival (kopie)" the space and the opening
  // bracket give one dash each, hence the double dash, and the closing bracket gives none.
  EXPECT_EQ(a.value["id"], "survival--kopie");
  EXPECT_EQ(a.value["name"], "Survival (kopie)");
  // A second copy of the same source takes the same name, so its id gets the next number.
  EXPECT_EQ(test::call("duplicate_instance", {{"id", "survival"}}).value["id"], "survival--kopie-2");
  EXPECT_EQ(test::call("duplicate_instance", {{"id", "../survival"}}).text(), "Instance ../survival doesn't exist");
}

// A copy of an instance that cannot go on (its source's lock held by the test:
// the gate) holds up neither the settings nor other instances; the same
// instance's later change waits for it and then runs, in the order sent.
TEST_F(InstanceCommands, AHeldCopyStallsOnlyItsOwnInstance) {
  // get_settings, as the page asks for it, on a store that lives as long as
  // the program's dispatcher it is bound to.
  static BuiltinModule builtin{BuiltinDeps{{}, new SettingsStore(test::settings().path()), {}, {}}};
  // A function-local static is initialised once, so running the test again in the same process
  // does not register the commands a second time.
  static const bool registered = (builtin.register_commands(test::dispatcher()), true);
  ASSERT_TRUE(registered);
  create("Held");
  create("Free");
  // The record is read before the lock is taken, so preparing the edit cannot get stuck on the
  // gate.
  json edited = json::parse(test::call("get_instance", {{"id", "held"}}).raw);
  edited["name"] = "Renamed";
  auto lock = store().lock_of("held");
  // From here on, work that needs this instance's lock waits until the gate is released. `lock`
  // has to outlive `gate`, which refers to the mutex it points to.
  std::unique_lock gate(*lock);

  // Dispatches a command without waiting and returns a future for its answer. The promise is
  // shared with the responder because the answer may come long after this function has returned.
  // The future is taken before the dispatch, since the answer may also come at once.
  auto send = [](std::string name, json args) {
    auto answer = std::make_shared<std::promise<test::Answer>>();
    std::future<test::Answer> got = answer->get_future();
    Invocation inv;
    inv.name = std::move(name);
    inv.args = std::move(args);
    inv.responder = Responder([answer](bool ok, std::string text) {
      answer->set_value(test::Answer{ok, json::parse(text), text});
    });
    test::dispatcher().dispatch(std::move(inv));
    return got;
  };
  // The order of these two sends matters: the copy is expected to see the old name and the rename
  // to land after it.
  auto copy = send("duplicate_instance", {{"id", "held"}});
  auto rename = send("update_instance", {{"instance", edited}});

  // Sent after the copy, answered before the gate opens.
  auto settings = test::call("get_settings");
  EXPECT_TRUE(settings.ok) << settings.text();
  EXPECT_TRUE(test::call("get_instance", {{"id", "free"}}).ok);
  EXPECT_TRUE(test::call("list_instances").ok);
  // Deleting a different instance shows that changes go through as well, not just reads.
  EXPECT_TRUE(test::call("delete_instance", {{"id", "free"}}).ok);
  // A zero wait only polls. Both must still be pending, otherwise the calls above would prove
  // nothing about a held instance.
  EXPECT_EQ(copy.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(rename.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Must come before the waits below, which would otherwise run into their time limit.
  gate.unlock();
  // The limit turns a hang into a failed test instead of a stuck run.
  ASSERT_EQ(copy.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto copied = copy.get();
  ASSERT_TRUE(copied.ok) << copied.text();
  EXPECT_EQ(copied.value["name"], "Held (kopie)");  // copied before the rename
  ASSERT_EQ(rename.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(rename.get().ok);
  EXPECT_EQ(store().load("held").value().name, "Renamed");
}

TEST_F(InstanceCommands, InstancePathStaysInTheGameFolder) {
  create("P");
  auto a = test::call("instance_path", {{"id", "p"}, {"sub", "mods/extra"}});
  ASSERT_TRUE(a.ok) << a.text();
  // The command answers the path and also makes the folder, including the missing parent "mods".
  EXPECT_EQ(a.value, path_to_utf8(store().game_dir("p") / "mods/extra"));
  EXPECT_TRUE(fs::is_directory(store().game_dir("p") / "mods/extra"));
  // An empty and a null `sub` both mean the game folder itself.
  EXPECT_EQ(test::call("instance_path", {{"id", "p"}, {"sub", ""}}).value, path_to_utf8(store().game_dir("p")));
  EXPECT_EQ(test::call("instance_path", {{"id", "p"}, {"sub", nullptr}}).value, path_to_utf8(store().game_dir("p")));
  // Three ways out of the folder: climbing with "..", an absolute path, and an id that is itself a
  // parent step.
  for (json bad : {json{{"id", "p"}, {"sub", "../../x"}}, json{{"id", "p"}, {"sub", "/etc"}}, json{{"id", ".."}}}) {
    auto r = test::call("instance_path", bad);
    EXPECT_FALSE(r.ok) << bad.dump();
  }
  // Two steps up from the game folder of "p" is the instances root, which is where a followed
  // "../../x" would have appeared.
  EXPECT_FALSE(fs::exists(store().instances_root() / "x"));
  // Folders are made only for instances that exist, whatever single
  // component the id is.
  for (const std::string ghost : {"ghost", "\x1b[31m", "q"}) {
    SCOPED_TRACE(ghost);
    auto r = test::call("instance_path", {{"id", ghost}, {"sub", "mods"}});
    // Fatal within the loop, since the error text below has meaning only for a refused call.
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.text(), "Instance " + ghost + " doesn't exist");
    EXPECT_FALSE(fs::exists(store().instances_root() / ghost));
  }
}

TEST_F(InstanceCommands, FreeSpaceOfTheNearestExistingFolder) {
  // None of the three levels exists, so the answer has to come from the closest ancestor that
  // does.
  auto a = test::call("free_space", {{"path", path_to_utf8(env.home.root() / "not/yet/there")}});
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(a.value.is_number_unsigned()) << a.raw;
  EXPECT_GT(a.value.get<uint64_t>(), 0u);
  // A relative path with no existing folder to go by gives null, not a number.
  EXPECT_TRUE(test::call("free_space", {{"path", "relative/nothing"}}).value.is_null());
}

TEST_F(InstanceCommands, IconIsCopiedAndRecordedBeforeTheOldOneGoes) {
  create("Ico");
  const fs::path dir = store().instance_dir("ico");
  const fs::path src = env.home.root() / "Photo.JPG";
  // 8388608 is 8 * 1024 * 1024, so the limit itself is still accepted; the file below with one
  // more byte is refused.
  ASSERT_TRUE(write_file_atomic(src, std::string(8388608, 'x')));  // exactly the cap
  auto a = test::call("set_instance_icon", {{"id", "ico"}, {"path", path_to_utf8(src)}});
  ASSERT_TRUE(a.ok) << a.text();
  const std::string icon = a.value["icon"];
  // The stored value is "img:" followed by a file name inside the instance folder, so `substr(4)`
  // gives the file. The extension is written in lower case although the source is "Photo.JPG".
  ASSERT_EQ(icon.rfind("img:icon-", 0), 0u);
  ASSERT_TRUE(icon.ends_with(".jpg"));
  EXPECT_EQ(store().load("ico")->icon, icon);
  EXPECT_EQ(read_file(dir / icon.substr(4))->size(), 8388608u);

  const fs::path png = env.home.root() / "b.png";
  ASSERT_TRUE(write_file_atomic(png, "png"));
  // Two icons in a row: one picture file is left, the one the record names.
  a = test::call("set_instance_icon", {{"id", "ico"}, {"path", path_to_utf8(png)}});
  ASSERT_TRUE(a.ok);
  int pictures = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("icon-")) ++pictures;
  EXPECT_EQ(pictures, 1);
  EXPECT_TRUE(fs::exists(dir / a.value["icon"].get<std::string>().substr(4)));

  const fs::path big = env.home.root() / "big.png";
  ASSERT_TRUE(write_file_atomic(big, std::string(8388609, 'x')));
  const fs::path bmp = env.home.root() / "picture.bmp";
  ASSERT_TRUE(write_file_atomic(bmp, "bmp"));
  // A folder with a picture's extension, to show that the name alone is not enough.
  fs::create_directories(env.home.root() / "folder.png");
  struct Case {
    json args;
    const char* error;
  };
  // The extension is judged before the file is opened: "noext" does not exist either, yet the
  // complaint is about the kind of file. "/dev/null.png" has a fitting extension, so it gets as
  // far as the failed open.
  const Case cases[] = {
      {{{"id", "ico"}, {"path", path_to_utf8(big)}}, "The picture is too big (max 8 MB)"},
      {{{"id", "ico"}, {"path", path_to_utf8(bmp)}}, "The icon must be a picture (png, jpg, webp, gif)"},
      {{{"id", "ico"}, {"path", path_to_utf8(env.home.root() / "noext")}}, "The icon must be a picture (png, jpg, webp, gif)"},
      {{{"id", "ico"}, {"path", path_to_utf8(env.home.root() / "folder.png")}}, "The icon must be a picture (png, jpg, webp, gif)"},
      {{{"id", "ico"}, {"path", "/dev/null.png"}}, "Can't open /dev/null.png: No such file or directory"},
      {{{"id", "nope"}, {"path", path_to_utf8(png)}}, "Instance nope doesn't exist"},
  };
  // Failed attempts must leave both the record and its current icon as they were.
  const std::string before = store().load("ico")->icon;
  for (const auto& c : cases) {
    auto r = test::call("set_instance_icon", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.text(), c.error);
  }
  EXPECT_EQ(store().load("ico")->icon, before);
  EXPECT_FALSE(fs::exists(store().instance_dir("nope")));
}
