// The traits each command's row declares, through the whole App: every writer
// is refused while the data folder moves and leaves nothing behind, a copy
// asked for during a move to another file system is never lost, and the
// serial executor answers while a slow trash and many copies hold the pools.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "app/app.hpp"
#include "clips/module.hpp"
#include "commands/data_move.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

using namespace zarvo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kMovingText = "Právě se přesouvá datová složka";

// Every entry below root with its size, so that a stray write shows.
std::set<std::string> data_tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_regular_file(ec)) out.insert(rel + " " + std::to_string(it->file_size(ec)));
    else out.insert(rel + "/");
  }
  return out;
}

// A scratch folder on another file system than /tmp, when there is one.
std::optional<fs::path> second_fs_dir() {
  struct stat a {}, b {};
  if (::stat("/tmp", &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0)
    return std::nullopt;
  char tmpl[] = "/dev/shm/zarvo-traits-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  return fs::path(tmpl);
}

// A call whose answer the test collects later.
std::future<test::Answer> send_call(Dispatcher& d, const std::string& name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<test::Answer>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.responder = Responder([promise](bool ok, std::string json) {
    promise->set_value(test::Answer{ok, json.empty() ? nlohmann::json() : nlohmann::json::parse(json), json});
  });
  d.dispatch(std::move(inv));
  return future;
}

test::Answer take_answer(std::future<test::Answer>& f) {
  if (f.wait_for(60s) != std::future_status::ready) return test::Answer{false, "no answer in time", ""};
  return f.get();
}

class Traits : public ::testing::Test {
 protected:
  Traits() {
    AppServices s;
    s.settings = &home.settings();
    s.process_args = {"zarvo-client"};
    s.http = std::make_shared<net::HttpClient>();
    app = std::make_unique<App>(std::move(s));
    data = home.settings().data_dir();
  }
  instances::InstanceStore& store() { return app->instances().store(); }
  std::string make_instance(const std::string& name) {
    instances::Instance inst;
    inst.name = name;
    auto made = store().create(inst);
    EXPECT_TRUE(made) << made.error().render();
    if (!made) return {};
    fs::create_directories(store().game_dir(made->id));
    std::ofstream(store().game_dir(made->id) / "options.txt") << "fov:70\n";
    return made->id;
  }

  test::TempHome home;
  std::unique_ptr<App> app;
  fs::path data;
};

}  // namespace

// Every command whose row writes, during a move: refused with the move's text
// before its body runs, so nothing lands in the folder being moved; the move
// can end and the writers pass again. The commands named here were once left
// out of a hand-kept list.
TEST_F(Traits, EveryWriterIsRefusedWhileTheDataFolderMoves) {
  const std::string id = make_instance("Kept");
  const auto before = data_tree(data);
  ASSERT_TRUE(app->data_gate().begin_move());
  std::set<std::string_view> refused;
  for (const CommandInfo& row : command_table()) {
    if (row.writes == Writes::None || !row.built || row.name == kMoveCommand) continue;
    // Arguments that would decode for most of them: the gate comes first anyway.
    const nlohmann::json args = {{"id", id}, {"instance", id}, {"to", id}, {"from", id}, {"path", "/nowhere"}};
    auto a = test::call(app->dispatcher(), std::string(row.name), args);
    EXPECT_FALSE(a.ok) << row.name;
    EXPECT_EQ(a.text(), kMovingText) << row.name;
    refused.insert(row.name);
  }
  for (std::string_view name :
       {"duplicate_instance", "import_code", "import_lunar", "modbot_build", "repair_apply", "optimize_apply",
        "add_local_files", "launch_instance", "create_instance", "install_content", "apply_updates", "download_modpack",
        "install_modpack", "import_pack", "import_pack_bg", "backup_world", "snapshot_instance", "restore_backup",
        "update_instance", "delete_instance", "skinlib_add_file", "remove_content"})
    EXPECT_TRUE(refused.count(name)) << name << " is not gated";
  // Readers still answer during a move.
  EXPECT_TRUE(test::call(app->dispatcher(), "get_instance", {{"id", id}}).ok);
  EXPECT_TRUE(test::call(app->dispatcher(), "list_instances").ok);
  app->data_gate().end_move();
  EXPECT_EQ(data_tree(data), before);

  auto copy = test::call(app->dispatcher(), "duplicate_instance", {{"id", id}});
  ASSERT_TRUE(copy.ok) << copy.text();
  EXPECT_EQ(store().list().size(), 2u);
}

// A copy of an instance asked for while the data folder is copied to another
// file system: refused, so it ends in neither folder unseen; the moved folder
// holds every instance, the old one none, and a copy after the move lands in
// the new folder.
TEST_F(Traits, ACopyDuringAMoveToAnotherFileSystemIsNeverLost) {
  auto other = second_fs_dir();
  if (!other) GTEST_SKIP() << "no second writable file system (/dev/shm) beside /tmp";
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*other};
  const std::string id = make_instance("Big");
  const fs::path dest = *other / "ZarvoClient";

  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  app->data_move().set_before_file([started, released, first](const fs::path&) -> Status {
    if (first->exchange(false)) {
      started->set_value();
      released.wait();
    }
    return {};
  });
  struct Release {
    std::shared_ptr<std::promise<void>> p;
    bool done = false;
    void now() {
      if (!done) p->set_value();
      done = true;
    }
    ~Release() { now(); }
  } open{release};

  auto move = send_call(app->dispatcher(), "move_data_dir", {{"dest", dest.string()}});
  ASSERT_EQ(started->get_future().wait_for(60s), std::future_status::ready);
  auto copy = test::call(app->dispatcher(), "duplicate_instance", {{"id", id}});
  EXPECT_FALSE(copy.ok);
  EXPECT_EQ(copy.text(), kMovingText);
  open.now();
  auto moved = take_answer(move);
  ASSERT_TRUE(moved.ok) << moved.text();

  EXPECT_EQ(home.settings().data_dir(), dest);
  EXPECT_FALSE(fs::exists(data / "instances" / id));
  ASSERT_EQ(store().list().size(), 1u);
  auto again = test::call(app->dispatcher(), "duplicate_instance", {{"id", id}});
  ASSERT_TRUE(again.ok) << again.text();
  const std::string copied = again.value.at("id").get<std::string>();
  EXPECT_TRUE(fs::exists(dest / "instances" / copied / "instance.json"));
  EXPECT_FALSE(fs::exists(data / "instances" / copied));
  EXPECT_EQ(store().list().size(), 2u);
}

// The serial executor answers a read of the settings while a trash that does
// not end holds clips_delete and twenty copies of instances fill the blocking
// pool: nothing of theirs runs on it. Then every one of them ends, none lost.
TEST_F(Traits, TheSettingsAnswerWhileATrashAndCopiesHoldThePools) {
  // A gio that waits until the test lets it go (or a minute passes).
  const fs::path bin = home.root() / "bin";
  const fs::path started = home.root() / "gio-started";
  const fs::path go = home.root() / "gio-go";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "gio");
    script << "#!/bin/sh\n"
           << ": > '" << started.native() << "'\n"
           << "n=0\nwhile [ ! -e '" << go.native() << "' ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n+1)); done\n"
           << "mkdir -p \"$HOME/.local/share/Trash/files\" && mv -- \"$2\" \"$HOME/.local/share/Trash/files/\"\n";
  }
  fs::permissions(bin / "gio", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.native() + ":" + old_path).c_str(), 1);
  struct Restore {
    std::string path;
    fs::path go;
    ~Restore() {
      std::ofstream(go) << "";
      ::setenv("PATH", path.c_str(), 1);
    }
  } restore{old_path, go};

  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(make_instance("Copy me " + std::to_string(i)));
  const fs::path clips = app->clips().clips_dir();
  fs::create_directories(clips);
  std::ofstream(clips / "old.mp4") << "not really a film";

  auto trash = send_call(app->dispatcher(), "clips_delete", {{"path", (clips / "old.mp4").native()}});
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(started); }, 60s)) << "gio never ran";
  std::vector<std::future<test::Answer>> copies;
  for (const auto& id : ids) copies.push_back(send_call(app->dispatcher(), "duplicate_instance", {{"id", id}}));

  auto settings = test::call(app->dispatcher(), "get_settings");
  EXPECT_TRUE(settings.ok) << settings.text();
  EXPECT_EQ(trash.wait_for(0s), std::future_status::timeout) << "the trash ended before the settings were read";

  std::ofstream(go) << "";
  auto trashed = take_answer(trash);
  EXPECT_TRUE(trashed.ok) << trashed.text();
  EXPECT_FALSE(fs::exists(clips / "old.mp4"));
  EXPECT_TRUE(fs::exists(home.home() / ".local/share/Trash/files/old.mp4"));
  for (auto& c : copies) {
    auto a = take_answer(c);
    EXPECT_TRUE(a.ok) << a.text();
  }
  EXPECT_EQ(store().list().size(), 40u);
}
