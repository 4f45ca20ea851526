// Moving the data folder with real folders: renames on one file system, the
// copy across two, links kept, nothing lost on a failure or a stop, and the
// gate between a move and the commands that write into the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <tuple>

#include "app/app.hpp"
#include "commands/data_move.hpp"
#include "core/fs.hpp"
#include "launch/launch_command.hpp"
#include "launch/running.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
std::string text_of(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Every entry below root: "path" for files ("=text" appended), "path/" for
// folders, "path -> target" for links.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory()) out.insert(rel + "/");
    else out.insert(rel + "=" + text_of(it->path()));
  }
  return out;
}

// A scratch folder on another file system than /tmp, when there is one.
std::optional<fs::path> other_fs_dir() {
  struct stat a {}, b {};
  if (::stat("/tmp", &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0)
    return std::nullopt;
  char tmpl[] = "/dev/shm/zarvo-move-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  return fs::path(tmpl);
}

struct Folders {
  test::TempHome home;
  fs::path old_dir = home.root() / "old" / "ZarvoClient";
  fs::path outside = home.root() / "outside";
  int saves = 0;
  Status save_result;

  Folders() {
    write(old_dir / "settings.json", "keep");
    write(old_dir / "instances/a/instance.json", "{a}");
    write(old_dir / "instances/a/minecraft/options.txt", "fov");
    fs::create_symlink("../a/minecraft", old_dir / "instances/link-to-a");
    write(old_dir / "launcher_profiles.json", "p");
    write(outside / "shared/pack.zip", "zip");
    fs::create_symlink(outside / "shared", old_dir / "shared-link");
  }

  MoveHooks hooks() {
    MoveHooks h;
    h.save = [this] {
      ++saves;
      return save_result;
    };
    return h;
  }
};

const std::set<std::string> kMoved = {"instances/",
                                      "instances/a/",
                                      "instances/a/instance.json={a}",
                                      "instances/a/minecraft/",
                                      "instances/a/minecraft/options.txt=fov",
                                      "instances/link-to-a -> ../a/minecraft",
                                      "launcher_profiles.json=p"};

}  // namespace

TEST(DataMoveDestination, InsideTheOldFolderByTextOrByResolvedPath) {
  test::TempHome home;
  const fs::path old_dir = home.root() / "data" / "ZarvoClient";
  fs::create_directories(old_dir / "sub");
  fs::create_symlink(old_dir, home.root() / "alias");
  struct Case {
    fs::path dest;
    bool inside;
  };
  const std::vector<Case> cases = {
      {old_dir, true},
      {old_dir / "sub" / "ZarvoClient", true},
      {home.root() / "data" / "ZarvoClient2", false},  // a sibling whose name only begins alike
      {home.root() / "data", false},                   // the parent
      {home.root() / "alias" / "new", true},           // through a link
      {home.root() / "data" / "x" / ".." / "ZarvoClient" / "y", true},
      {home.root() / "elsewhere" / "ZarvoClient", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!check_move_destination(old_dir, c.dest).ok(), c.inside) << c.dest;
}

// One file system: renames; settings.json stays; the link at the top is moved
// as the link it is (the folder it shows is not touched).
TEST(DataMoveFolder, RenamesOnOneFileSystem) {
  Folders f;
  const fs::path dest = f.home.root() / "new" / "deep" / "ZarvoClient";
  ASSERT_TRUE(move_data_folder(f.old_dir, dest, f.hooks()));
  EXPECT_EQ(f.saves, 1);
  auto expected = kMoved;
  expected.insert("shared-link -> " + (f.outside / "shared").string());
  EXPECT_EQ(tree(dest), expected);
  EXPECT_EQ(tree(f.old_dir), std::set<std::string>{"settings.json=keep"});
  EXPECT_EQ(text_of(f.outside / "shared/pack.zip"), "zip");
}

// One file system: the page hears the start as the copy's start, and a
// relative link at the top still shows what it showed (one into the folder
// moves with it, one out of it is made absolute instead of dangling).
TEST(DataMoveFolder, SameDiskMoveReportsItsStartAndKeepsRelativeLinksWorking) {
  Folders f;
  fs::create_symlink("../../outside/shared", f.old_dir / "rel-out");
  fs::create_symlink("instances/a", f.old_dir / "rel-in");
  const fs::path dest = f.home.root() / "new" / "ZarvoClient";
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> reports;
  MoveHooks h = f.hooks();
  h.progress = [&](std::string_view label, uint64_t done, uint64_t total) { reports.emplace_back(label, done, total); };
  ASSERT_TRUE(move_data_folder(f.old_dir, dest, h));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(std::get<1>(reports.front()), 0u);
  EXPECT_EQ(std::get<2>(reports.front()), 1u);
  EXPECT_FALSE(std::get<0>(reports.front()).empty());
  EXPECT_EQ(text_of(dest / "rel-out" / "pack.zip"), "zip");
  EXPECT_EQ(fs::read_symlink(dest / "rel-in"), "instances/a");
  EXPECT_EQ(text_of(dest / "rel-in" / "instance.json"), "{a}");
  // Nothing of the move's own record is left behind.
  EXPECT_EQ(tree(f.old_dir), std::set<std::string>{"settings.json=keep"});
}

// A same-disk move killed between its renames and the setting's save: the
// next start puts every entry back where the setting still points, and a
// start with nothing to finish changes nothing.
TEST(DataMoveFolder, AMoveKilledHalfwayIsPutBackAtTheNextStart) {
  Folders f;
  const auto before = tree(f.old_dir);
  const fs::path dest = f.home.root() / "new" / "ZarvoClient";
  // The process dies at the third entry: nothing after that point runs (no
  // put-back, no save), as when the program is killed there.
  struct Killed {};
  MoveHooks h;
  int seen = 0;
  h.before_file = [&seen](const fs::path&) -> Status {
    if (++seen == 3) throw Killed{};
    return {};
  };
  h.save = [] { return Status{}; };
  EXPECT_THROW((void)move_data_folder(f.old_dir, dest, h), Killed);
  ASSERT_FALSE(tree(dest).empty()) << "nothing was moved before the kill";
  ASSERT_NE(tree(f.old_dir), before);

  EXPECT_EQ(finish_interrupted_move(dest), 0u);  // not where the setting points
  EXPECT_EQ(finish_interrupted_move(f.old_dir), 2u);
  EXPECT_EQ(tree(f.old_dir), before);
  EXPECT_TRUE(tree(dest).empty());
  EXPECT_EQ(finish_interrupted_move(f.old_dir), 0u);
  EXPECT_EQ(tree(f.old_dir), before);
}

// A name already at the destination takes the copy: that file is replaced,
// other files there stay, deeper links stay links, the top-level link to a
// folder arrives as that folder, and only the link leaves the old folder.
TEST(DataMoveFolder, CopiesIntoAnExistingDestination) {
  Folders f;
  const fs::path dest = f.home.root() / "dest";
  write(dest / "launcher_profiles.json", "old p");
  write(dest / "mine.txt", "mine");
  ASSERT_TRUE(move_data_folder(f.old_dir, dest, f.hooks()));
  auto expected = kMoved;
  expected.insert({"mine.txt=mine", "shared-link/", "shared-link/pack.zip=zip"});
  EXPECT_EQ(tree(dest), expected);
  EXPECT_EQ(tree(f.old_dir), std::set<std::string>{"settings.json=keep"});
  EXPECT_EQ(text_of(f.outside / "shared/pack.zip"), "zip");
}

TEST(DataMoveFolder, CopiesAcrossFileSystems) {
  auto other = other_fs_dir();
  if (!other) GTEST_SKIP() << "no second file system here";
  Folders f;
  const fs::path dest = *other / "ZarvoClient";
  auto moved = move_data_folder(f.old_dir, dest, f.hooks());
  auto found = tree(dest);
  fs::remove_all(*other);
  ASSERT_TRUE(moved) << moved.error().render();
  auto expected = kMoved;
  expected.insert({"shared-link/", "shared-link/pack.zip=zip"});
  EXPECT_EQ(found, expected);
  EXPECT_EQ(tree(f.old_dir), std::set<std::string>{"settings.json=keep"});
}

// Half-way failures, a stop and a failed save: the old folder is whole, the
// setting was not changed (or its save failed), and what the move made is gone.
TEST(DataMoveFolder, AFailureOrStopLosesNothingAndRemovesWhatItMade) {
  enum class How { FailSecondFile, Stop, FailSave };
  for (bool existing_dest : {false, true}) {
    for (How how : {How::FailSecondFile, How::Stop, How::FailSave}) {
      SCOPED_TRACE(std::to_string(existing_dest) + " " + std::to_string(static_cast<int>(how)));
      Folders f;
      const auto before = tree(f.old_dir);
      const fs::path dest = f.home.root() / "dest" / "ZarvoClient";
      if (existing_dest) write(dest / "launcher_profiles.json", "theirs");  // forces the copy
      const auto dest_before = tree(f.home.root() / "dest");
      std::stop_source stop;
      int files = 0;
      MoveHooks h = f.hooks();
      h.stop = stop.get_token();
      h.before_file = [&](const fs::path&) -> Status {
        if (++files < 2) return {};
        if (how == How::FailSecondFile) return Error("disk full");
        if (how == How::Stop) stop.request_stop();
        return {};
      };
      if (how == How::FailSave) f.save_result = Error("settings not saved");
      auto r = move_data_folder(f.old_dir, dest, h);
      ASSERT_FALSE(r.ok());
      if (how == How::Stop) {
        EXPECT_TRUE(r.error().canceled);
      }
      EXPECT_EQ(f.saves, how == How::FailSave ? 1 : 0);
      EXPECT_EQ(tree(f.old_dir), before);
      EXPECT_EQ(tree(f.home.root() / "dest"), dest_before);
    }
  }
}

TEST(DataMoveFolder, AnUnreadableFolderFailsTheCopy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Folders f;
  const fs::path dest = f.home.root() / "dest";
  write(dest / "launcher_profiles.json", "theirs");
  fs::create_directories(f.old_dir / "instances/locked");
  ::chmod((f.old_dir / "instances/locked").c_str(), 0);
  auto r = move_data_folder(f.old_dir, dest, f.hooks());
  ::chmod((f.old_dir / "instances/locked").c_str(), 0700);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.saves, 0);
  EXPECT_TRUE(fs::exists(f.old_dir / "instances/a/instance.json"));
  EXPECT_EQ(tree(dest), std::set<std::string>{"launcher_profiles.json=theirs"});
}

TEST(DataMoveFolder, AMissingOldFolderOnlyRepointsTheSetting) {
  test::TempHome home;
  int saves = 0;
  MoveHooks h;
  h.save = [&] {
    ++saves;
    return Status{};
  };
  ASSERT_TRUE(move_data_folder(home.root() / "none", home.root() / "dest", h));
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(fs::exists(home.root() / "dest"));
}

TEST(DataFolderGateTest, WritersAndMovesExcludeEachOther) {
  DataFolderGate gate;
  auto writer = gate.enter_writer();
  ASSERT_TRUE(writer);
  auto refused = gate.begin_move();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().render(), "Počkej, až doběhnou stahování a zálohy");
  writer->reset();
  ASSERT_TRUE(gate.begin_move());
  EXPECT_EQ(gate.begin_move().error().render(), "Právě se přesouvá datová složka");
  EXPECT_EQ(gate.enter_writer().error().render(), "Právě se přesouvá datová složka");
  gate.end_move();
  EXPECT_TRUE(gate.enter_writer());
}

// The command through the App's dispatcher.
class MoveCommand : public ::testing::Test {
 protected:
  MoveCommand() {
    AppServices s;
    s.settings = &home.settings();
    s.process_args = {"zarvo-client"};
    s.http = std::make_shared<net::HttpClient>();
    app = std::make_unique<App>(std::move(s));
    old_dir = home.settings().data_dir();
    write(old_dir / "instances/a/instance.json", "{a}");
  }
  test::Answer move(const std::string& dest) { return test::call(app->dispatcher(), "move_data_dir", {{"dest", dest}}); }

  test::TempHome home;
  std::unique_ptr<App> app;
  fs::path old_dir;
};

TEST_F(MoveCommand, RefusalsChangeNothing) {
  const std::string full_path = "Nová složka musí být celá cesta";
  for (const std::string dest : {"", "relative/ZarvoClient", "./x"}) {
    auto a = move(dest);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), full_path) << dest;
  }
  EXPECT_EQ(move(old_dir.string() + "/inner").text(), "Nová složka nemůže být uvnitř té staré.");

  // A running game.
  app->launch().games().running.insert("a", {});
  EXPECT_EQ(move((home.root() / "new").string()).text(), "Nejdřív zavři hru.");
  app->launch().games().running.remove("a", 0);

  // A download, install, import or backup under way; and during a move.
  {
    auto writer = app->data_gate().enter_writer();
    EXPECT_EQ(move((home.root() / "new").string()).text(), "Počkej, až doběhnou stahování a zálohy");
  }
  ASSERT_TRUE(app->data_gate().begin_move());
  EXPECT_EQ(move((home.root() / "new").string()).text(), "Právě se přesouvá datová složka");
  for (const char* cmd : {"launch_instance", "import_pack", "backup_world", "install_content"}) {
    auto a = test::call(app->dispatcher(), cmd, {{"id", "a"}});
    EXPECT_EQ(a.text(), "Právě se přesouvá datová složka") << cmd;
  }
  app->data_gate().end_move();

  EXPECT_EQ(home.settings().snapshot()->dataDir, old_dir.string());
  EXPECT_EQ(text_of(old_dir / "instances/a/instance.json"), "{a}");
  EXPECT_FALSE(fs::exists(home.root() / "new"));
}

TEST_F(MoveCommand, MovesAndAStaleSaveKeepsTheNewFolder) {
  const fs::path dest = home.root() / "disk2" / "ZarvoClient";
  auto a = move(dest.string());
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(home.settings().snapshot()->dataDir, dest.string());
  EXPECT_EQ(text_of(dest / "instances/a/instance.json"), "{a}");
  EXPECT_FALSE(fs::exists(old_dir / "instances"));

  // The page saves its record still showing the old folder (or the empty
  // text of the default): the new folder stays, the rest is saved.
  for (const std::string& stale : {old_dir.string(), std::string()}) {
    nlohmann::json record = nlohmann::json::parse(encode_settings(*home.settings().snapshot(), false));
    record["dataDir"] = stale;
    record["language"] = record["language"] == "en" ? "cs" : "en";
    auto saved = test::call(app->dispatcher(), "save_settings", {{"settings", record}});
    ASSERT_TRUE(saved.ok) << saved.text();
    EXPECT_EQ(home.settings().snapshot()->dataDir, dest.string());
    EXPECT_EQ(home.settings().snapshot()->language, record["language"].get<std::string>());
  }
  // A folder the user picks later is theirs to save.
  nlohmann::json record = nlohmann::json::parse(encode_settings(*home.settings().snapshot(), false));
  record["dataDir"] = (home.root() / "third").string();
  ASSERT_TRUE(test::call(app->dispatcher(), "save_settings", {{"settings", record}}).ok);
  EXPECT_EQ(home.settings().snapshot()->dataDir, (home.root() / "third").string());
}

// Through a dispatcher: a writer's job holds its turn until it ends, so a move
// is refused meanwhile and allowed afterwards; other commands pass the gate.
TEST(DataFolderGateTest, AWriterJobHoldsItsTurnUntilItEnds) {
  test::TempHome home;
  DataFolderGate gate;
  Dispatcher d(JobRegistry::create());
  d.set_gate([&gate](const CommandInfo& command) { return gate.enter(command); });
  // Plain pointers in the body's captures: g++ 12 destroys a coroutine
  // lambda's captures twice, harmless only for trivial ones.
  std::promise<void> started_p;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void>* started = &started_p;
  const std::shared_future<void>* wait_for = &released;
  d.add("backup_world", task([started, wait_for](Invocation&, Job&) -> rt::Task<Result<Json>> {
          started->set_value();
          co_await rt::run_blocking([wait_for] { wait_for->wait(); });
          co_return Json(nullptr);
        }));
  d.add("system_info", sync([](Invocation&) -> Result<Json> { return Json(1); }));

  std::promise<bool> answered;
  Invocation inv;
  inv.name = "backup_world";
  inv.args = nlohmann::json{{"id", "a"}};
  inv.responder = Responder([&answered](bool ok, std::string) { answered.set_value(ok); });
  d.dispatch(std::move(inv));
  started_p.get_future().wait();
  EXPECT_EQ(gate.begin_move().error().render(), "Počkej, až doběhnou stahování a zálohy");
  EXPECT_TRUE(test::call(d, "system_info").ok);
  release.set_value();
  EXPECT_TRUE(answered.get_future().get());
  // The job's turn ends with the job, a moment after its answer.
  EXPECT_TRUE(test::wait_until([&] { return gate.begin_move().ok(); }, std::chrono::seconds(30)));
  gate.end_move();
}
