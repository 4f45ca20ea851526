// The account file and the page's account commands, with its faults.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "accounts/fixture.hpp"
#include "support/wait_until.hpp"

namespace zarvo::accounts {
namespace {

using namespace std::chrono_literals;


unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(OfflineUuid, MatchesAnIndependentComputation) {
  // Python: md5(b"OfflinePlayer:Notch") with the version 3 and variant bits set.
  EXPECT_EQ(offline_uuid("Notch"), "b50ad385829d3141a2167e7d7539ba7f");
  // The same by hand through another digest call, for any name.
  for (std::string name : {"Steve", "a_b", "xX_Pro_Xx"}) {
    std::string in = "OfflinePlayer:" + name;
    unsigned char md[16];
    size_t len = 0;
    ASSERT_EQ(EVP_Q_digest(nullptr, "MD5", nullptr, in.data(), in.size(), md, &len), 1);
    md[6] = (md[6] & 0x0f) | 0x30;
    md[8] = (md[8] & 0x3f) | 0x80;
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_EQ(offline_uuid(name), std::string(hex, 32)) << name;
  }
  EXPECT_NE(offline_uuid("Notch"), offline_uuid("notch"));
}

TEST_F(AccountsTest, OfflineAccountsAreAddedListedAndMovedToTheEnd) {
  ASSERT_TRUE(call("add_offline_account", {{"name", "  Steve \t"}}).ok);
  ASSERT_TRUE(call("add_offline_account", {{"name", "Alex_2"}}).ok);
  EXPECT_EQ(social_calls_, 2);
  ASSERT_TRUE(call("add_offline_account", {{"name", "Steve"}}).ok);
  EXPECT_EQ(social_calls_, 3);  // Steve became active again
  auto a = call("list_accounts");
  std::string steve = offline_uuid("Steve");
  EXPECT_EQ(a.raw, R"([{"id":"offline-)" + offline_uuid("Alex_2") +
                       R"(","kind":"offline","username":"Alex_2","uuid":")" + offline_uuid("Alex_2") +
                       R"(","skinUrl":"","skinVariant":"","active":false},{"id":"offline-)" + steve +
                       R"(","kind":"offline","username":"Steve","uuid":")" + steve +
                       R"(","skinUrl":"","skinVariant":"","active":true}])");
  // The same active name again changes nothing the social service follows.
  ASSERT_TRUE(call("add_offline_account", {{"name", "Steve"}}).ok);
  EXPECT_EQ(social_calls_, 3);
  // The page's list never carries a token.
  EXPECT_EQ(a.raw.find("accessToken"), std::string::npos);
}

TEST_F(AccountsTest, BadOfflineNamesAreRefusedAndNothingIsWritten) {
  for (std::string name : {"ab", "abcdefghijklmnopq", "Jiří", "a-b", "", "   ", "two words"}) {
    auto a = call("add_offline_account", {{"name", name}});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text(), "Jméno musí mít 3–16 znaků (písmena, čísla, _)") << name;
  }
  english();
  EXPECT_EQ(call("add_offline_account", {{"name", "ab"}}).text(),
            "The name must be 3–16 characters (letters, numbers, _)");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(social_calls_, 0);
  EXPECT_EQ(call("add_offline_account", Json::object()).text(),
            "invalid args `name` for command `add_offline_account`: command add_offline_account missing required key "
            "name");
}

TEST_F(AccountsTest, WrittenFileIsPrivateSortedAndWhole) {
  ASSERT_TRUE(call("add_offline_account", {{"name", "Steve"}}).ok);
  std::string text = read_text(file());
  EXPECT_EQ(text.rfind("{\n  \"accounts\": [\n    {\n      \"accessToken\": \"0\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"expiresAt\": 0,"), std::string::npos);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);  // we made the data folder
}

TEST_F(AccountsTest, SetActiveAndRemoveFollowTheActiveAccount) {
  for (auto n : {"Aaa", "Bbb", "Ccc"}) ASSERT_TRUE(call("add_offline_account", {{"name", n}}).ok);
  std::string a = "offline-" + offline_uuid("Aaa"), b = "offline-" + offline_uuid("Bbb"),
              c = "offline-" + offline_uuid("Ccc");
  social_calls_ = 0;
  auto missing = call("set_active_account", {{"id", "offline-nope"}});
  EXPECT_EQ(missing.text(), "Účet neexistuje");
  ASSERT_TRUE(call("set_active_account", {{"id", b}}).ok);
  EXPECT_EQ(social_calls_, 1);
  ASSERT_TRUE(call("set_active_account", {{"id", b}}).ok);
  EXPECT_EQ(social_calls_, 1);
  // Removing one that is not active leaves the social session alone.
  ASSERT_TRUE(call("remove_account", {{"id", c}}).ok);
  EXPECT_EQ(social_calls_, 1);
  // Removing the active one makes the first remaining one active.
  ASSERT_TRUE(call("remove_account", {{"id", b}}).ok);
  EXPECT_EQ(social_calls_, 2);
  Json l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["id"], a);
  EXPECT_EQ(l[0]["active"], true);
  // An unknown id is no error.
  EXPECT_TRUE(call("remove_account", {{"id", "offline-nope"}}).ok);
  ASSERT_TRUE(call("remove_account", {{"id", a}}).ok);
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(module().load()->active, "");
}

TEST_F(AccountsTest, ActiveNamingNoRecordListsAllInactive) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"active":"msa-gone","accounts":[{"id":"offline-1","kind":"offline","username":"Abc"}]})";
  Json l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["active"], false);
  EXPECT_EQ(l[0]["uuid"], "");
}

// Faults of the file: what the user had is never lost.
TEST_F(AccountsTest, OneBadRecordIsSkippedAndTheOthersSurvive) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"active":"offline-2","accounts":[
      {"id":"offline-1","kind":"offline","username":"One"},
      {"id":"offline-x","kind":"offline","accessToken":5},
      "not a record",
      {"id":"offline-2","kind":"offline","username":"Two","expiresAt":1.5},
      {"id":"offline-3","kind":"offline","username":"Three","unknown":true}]})";
  Json l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["username"], "One");
  EXPECT_EQ(l[1]["username"], "Three");
  std::string log = log_text();
  EXPECT_NE(log.find("account 1 skipped: accessToken is not a string"), std::string::npos) << log;
  EXPECT_NE(log.find("account 2 skipped"), std::string::npos);
  EXPECT_NE(log.find("account 3 skipped: expiresAt"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".bad"));
}

TEST_F(AccountsTest, UndecodableFileIsKeptAsideAndNeverOverwritten) {
  struct Case {
    const char* name;
    std::string text;
  };
  int n = 0;
  for (const Case& c : {Case{"syntax", "{\"accounts\": [ {\"id\": "},
                        Case{"repeated key", R"({"accounts":[{"id":"a","id":"b"}],"active":""})"},
                        Case{"active null", R"({"accounts":[],"active":null})"},
                        Case{"accounts not a list", R"({"accounts":{},"active":""})"},
                        Case{"not an object", R"([1,2])"}, Case{"not UTF-8", "{\"active\":\"\xff\"}"}}) {
    SCOPED_TRACE(c.name);
    // A fresh data folder, so the store is opened anew.
    auto dir = home_.root() / ("data" + std::to_string(n++));
    ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.dataDir = dir.string(); }));
    auto path = dir / "accounts.json";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(list(), Json::array());
    EXPECT_EQ(read_text(path.string() + ".bad"), c.text);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A later change writes a new file; the kept copy stays as it was.
    ASSERT_TRUE(call("add_offline_account", {{"name", "Fresh"}}).ok);
    EXPECT_EQ(read_text(path.string() + ".bad"), c.text);
    EXPECT_EQ(list().size(), 1u);
  }
}

TEST_F(AccountsTest, ASecondBrokenFileIsKeptBesideTheFirst) {
  auto dir = home_.root() / "twice";
  auto path = dir / "accounts.json";
  std::filesystem::create_directories(dir);
  const std::string first = R"({"accounts": [ {"id": "offline-1", )";
  const std::string second = R"({"accounts":[],"active":null})";
  // Each round opens the store of the folder anew, as a new start would.
  ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.dataDir = dir.string(); }));
  std::ofstream(path, std::ios::binary) << first;
  EXPECT_EQ(list(), Json::array());
  ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.dataDir = (home_.root() / "elsewhere").string(); }));
  EXPECT_EQ(list(), Json::array());
  ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.dataDir = dir.string(); }));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << second;
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(read_text(path.string() + ".bad"), first);
  EXPECT_EQ(read_text(path.string() + ".bad-2"), second);
  EXPECT_NE(log_text().find("kept it as accounts.json.bad-2"), std::string::npos) << log_text();
}

// The saver of the kill test, in a process of its own: this program started
// again with only this test and the file named in the environment.
TEST(KillSaver, Child) {
  const char* path = std::getenv("ZARVO_TEST_SAVER_FILE");
  if (!path) GTEST_SKIP() << "only as the kill test's child";
  StateFileOptions opts;
  opts.mode = 0600;
  StateFile<AccountStore, AccountStoreCodec> store(path, opts);
  // Big records make each write long enough to be cut by the kill.
  for (int round = 0;; ++round) {
    (void)store.update([&](AccountStore& s) {
      s.accounts.clear();
      for (int i = 0; i < 300; ++i) {
        Account a;
        a.id = "offline-" + std::to_string(i);
        a.kind = "offline";
        a.username = "round" + std::to_string(round);
        a.skinUrl = std::string(2000, 'x');
        s.accounts.push_back(a);
      }
      s.active = "offline-0";
    });
  }
}

TEST_F(AccountsTest, AFileCutInsideATokenDoesNotLogIt) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"accounts":[{"refreshToken":"MSREFRESH-SECRET-cut-off)";
  EXPECT_EQ(list(), Json::array());
  std::string log = log_text();
  EXPECT_NE(log.find("kept it as accounts.json.bad"), std::string::npos) << log;
  EXPECT_EQ(log.find("MSREFRESH-SECRET"), std::string::npos) << log;
}

TEST_F(AccountsTest, KilledDuringSavesTheFileIsWholeOldOrNew) {
  std::filesystem::create_directories(file().parent_path());
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv("ZARVO_TEST_SAVER_FILE", file().c_str(), 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=KillSaver.Child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("ZARVO_TEST_SAVER_FILE");
  // Let it write a number of times, then kill it in the middle of whatever it does.
  for (int i = 0; i < 6000 && !std::filesystem::exists(file()); ++i) std::this_thread::sleep_for(5ms);
  // Each save renames a new file into place: once the inode changed, the
  // saver is in its loop and the kill lands between or inside saves.
  auto inode = [&] {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t first = inode();
  test::wait_until([&] { return inode() != first; }, std::chrono::seconds(30));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto parsed = parse_json(read_text(file()), {.reject_duplicates = true});
  ASSERT_TRUE(parsed) << parsed.error().render();
  auto decoded = AccountStoreCodec::decode(*parsed);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->accounts.size(), 300u);
  for (const auto& a : decoded->accounts) EXPECT_EQ(a.username, decoded->accounts.front().username);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(AccountsTest, UnwritableDataFolderFailsTheCommandAndSkipsTheHook) {
  // A data folder below a regular file cannot be made, whoever runs the test.
  auto blocker = home_.root() / "blocker";
  std::ofstream(blocker) << "x";
  ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.dataDir = (blocker / "data").string(); }));
  auto a = call("add_offline_account", {{"name", "Steve"}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.text().empty());
  EXPECT_EQ(social_calls_, 0);
  EXPECT_EQ(read_text(blocker), "x");
}

}  // namespace
}  // namespace zarvo::accounts
