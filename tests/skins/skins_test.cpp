/*
 * Drives the skins module against a local HTTP server, accounts held in memory and a temporary
 * data folder. Tests call the module directly or through commands on a dispatcher, then check the
 * answer, the server's request log, the shared World record and the files on disk. Library
 * pictures are filed under the MD5 of their bytes, with names and variants in index.json, so
 * saving the same picture again updates its entry. SetUp has to reset World and set the endpoints
 * before it builds the module; TearDown searches the log for the account's token.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "skins/skins.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_game_services.hpp"
#include "support/fixtures/env.hpp"
#include "support/run_task.hpp"

using namespace zarvo;
using namespace zarvo::skins;
using nlohmann::json;
using zarvo::testing::FakeGameServices;
using zarvo::testing::FakeResponse;

namespace {

// Recognisable, so that a grep of the log proves it never got there.
const std::string kToken = "TOKEN-msa-Zq81-never-logged";
// The hex part of each id appears again as the account's own identifier in World::reset().
const std::string kMsa = "msa-4566e69fc90748ee8d71d7ba5aa00d20";
const std::string kOffline = "offline-11111111111111111111111111111111";
const std::string kOffline2 = "offline-22222222222222222222222222222222";

// A PNG as far as the skin checks read it: signature, IHDR header, padding.
std::string png(uint32_t w, uint32_t h, size_t size = 300, char fill = 'a') {
  // The length is passed explicitly here and below. The next piece starts with a NUL, so without a
  // length it would end up empty.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0d", 4);
  s += "IHDR";
  // Width and height go in as big-endian 32-bit numbers: 64 becomes 00 00 00 40. They end the
  // 24-byte header, made of 8 signature bytes, 4 length bytes, 4 type bytes and 8 size bytes.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  // Pads up to the wanted size but never cuts into the header when size is small. A different fill
  // changes the MD5, which gives tests pictures that the library keeps apart.
  s.resize(std::max(size, s.size()), fill);
  return s;
}

// The accounts module and the social service as the skins module sees them.
struct World {
  // Taken by the port callbacks, reset() and get(). It is not recursive, so a test must release it
  // before calling into the module.
  std::mutex m;
  std::map<std::string, SkinAccount> accounts;
  // Accounts handed to the social service, in call order, each as it was at that moment.
  std::vector<SkinAccount> synced;
  // What the social service answers when asked for a cached picture; empty means it has none.
  std::optional<fs::path> cache_hit;
  // Counts how often the module asked for the cached skins to be forgotten.
  int cleared = 0;

  // World outlives a single test, so whatever one test changed has to be undone before the next.
  // No account starts with a skin.
  void reset() {
    std::lock_guard lock(m);
    accounts.clear();
    accounts[kMsa] = {kMsa, "msa", "Steve", "4566e69fc90748ee8d71d7ba5aa00d20", kToken, "", ""};
    accounts[kOffline] = {kOffline, "offline", "Alex", "11111111111111111111111111111111", "0", "", ""};
    accounts[kOffline2] = {kOffline2, "offline", "Bob", "22222222222222222222222222222222", "0", "", ""};
    synced.clear();
    cache_hit.reset();
    cleared = 0;
  }
  // Returns a copy made under the lock, so the caller can inspect it freely. An unknown id makes
  // at() throw.
  SkinAccount get(const std::string& id) {
    std::lock_guard lock(m);
    return accounts.at(id);
  }
};

World& world() {
  // One instance for the whole process: the port lambdas capture nothing and reach the state
  // through this function.
  static World w;
  return w;
}

std::shared_ptr<SkinsModule> make_module(SettingsStore& settings, net::HttpClient& http, Clock& clock,
                                         Endpoints endpoints) {
  AccountPort a;
  // The id is taken by value so that it lives in the coroutine's frame. The lock is held to the
  // end, which works because the body never suspends.
  a.fresh = [](std::string id) -> rt::Task<Result<SkinAccount>> {
    std::lock_guard lock(world().m);
    auto it = world().accounts.find(id);
    if (it == world().accounts.end()) co_return Error("Add an account first (top right)");
    co_return it->second;
  };
  // Returns the account after the change. The offline upload test relies on this, as it expects
  // the social service to receive the new address.
  a.save_skin = [](const std::string& id, const std::string& url, const std::string& variant) -> Result<SkinAccount> {
    std::lock_guard lock(world().m);
    auto it = world().accounts.find(id);
    if (it == world().accounts.end()) return Error("That account doesn't exist");
    it->second.skin_url = url;
    it->second.skin_variant = variant;
    return it->second;
  };
  SocialPort s;
  s.skin_cache_path = [](const std::string&) {
    std::lock_guard lock(world().m);
    return world().cache_hit;
  };
  // Records the call and sends nothing, so the server's log shows just the requests the module
  // makes itself.
  s.sync_skin = [](SkinAccount acct) -> rt::Task<void> {
    std::lock_guard lock(world().m);
    world().synced.push_back(acct);
    co_return;
  };
  s.clear_skins_cache = [] {
    std::lock_guard lock(world().m);
    ++world().cleared;
  };
  return SkinsModule::create(settings, http, std::move(endpoints), std::move(a), std::move(s), clock);
}

using test::run_task;

class Skins : public ::testing::Test {
 protected:
  // The endpoints are passed to the module by value, so they have to point at the local server
  // before it is created.
  void SetUp() override {
    world().reset();
    auto base = env.base;
    env.set("minecraft.services", base);
    env.set("mojang.api", base);
    env.set("mojang.sessionserver", base);
    env.set("zarvo.skins", base + "/torvane/u/skins/");
    module_ = make_module(env.home.settings(), env.http, env.clock, env.endpoints);
    module_->register_commands(dispatcher_);
  }
  void TearDown() override {
    // Whatever happened, the account's token never reached the log.
    std::string log = env.log_text();
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find("Bearer"), std::string::npos) << log;
  }

  test::Answer call(const std::string& name, json args) { return test::call(dispatcher_, name, std::move(args)); }
  // The module under test, on this test's home, behind its own dispatcher.
  SkinsModule& module() { return *module_; }
  // Worked out on each call, so it follows a change of the data folder in the settings.
  fs::path lib() const { return env.data() / "skin-library"; }
  // A missing file gives a null value, which differs from the [] of an empty library.
  json index() const {
    auto t = read_file(lib() / "index.json");
    return t ? json::parse(*t) : json();
  }
  size_t requests_to(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : env.server.requests())
      if (r.path.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Declared first because game is built on its server, and members are constructed in order of
  // declaration.
  fixtures::GameFilesEnv env;
  FakeGameServices game{env.server, kToken};
  Dispatcher dispatcher_{JobRegistry::create()};
  std::shared_ptr<SkinsModule> module_;
};

}  // namespace

// ---- The picture checks ----

TEST(SkinPng, Checks) {
  fixtures::GameFilesEnv env;  // English texts
  const std::string kPng = "The skin must be a PNG image";
  // The rows also fix the order of the checks. 65536 bytes is the largest size accepted, but a
  // 128×128 picture of 70000 bytes is refused for its dimensions, not its size. The row cut to 23
  // bytes is one short of the full header.
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  } cases[] = {
      {png(64, 32, 20000), std::nullopt},
      {png(64, 64, 65536), std::nullopt},
      {png(64, 64, 65537), "The skin file is too large"},
      {png(128, 128, 100), "The skin must be 64×64 (or legacy 64×32) pixels, this one is 128×128"},
      {png(128, 128, 70000), "The skin must be 64×64 (or legacy 64×32) pixels, this one is 128×128"},
      {png(32, 64, 100), "The skin must be 64×64 (or legacy 64×32) pixels, this one is 32×64"},
      {png(64, 64, 100).replace(12, 4, "IDAT"), kPng},
      {png(64, 64, 100).substr(0, 23), kPng},
      {"GIF89a" + png(64, 64, 100).substr(6), kPng},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_skin_png(c.bytes), c.error) << c.bytes.size();
}

TEST(SkinPng, CzechTexts) {
  fixtures::GameFilesEnv env(false);
  EXPECT_EQ(validate_skin_png(png(128, 128)), "Skin musí mít 64×64 (nebo starý 64×32) pixelů, tenhle má 128×128");
  EXPECT_EQ(validate_skin_png("x"), "Skin musí být PNG obrázek");
  EXPECT_EQ(validate_skin_png(png(64, 64, 70000)), "Soubor skinu je moc velký");
}

// ---- The skin library ----

TEST_F(Skins, LibraryAddsOnceAndKeepsFirstAddedAndPosition) {
  // The two differ in fill and height, so they get different ids and two entries.
  auto a = png(64, 64, 400, 'a'), b = png(64, 32, 400, 'b');
  auto id_a = module().add_png(a, "  First  ", "SLIM");
  ASSERT_TRUE(id_a.ok()) << id_a.error().render();
  // The id comes from the content alone, which is how a repeated picture is recognised.
  EXPECT_EQ(*id_a, md5_hex(a));
  ASSERT_TRUE(module().add_png(b, "Second", "classic").ok());
  auto added_first = module().load_library().at(0).added;
  // Stamped on the module's clock.
  EXPECT_EQ(added_first,
            std::chrono::duration_cast<std::chrono::seconds>(env.clock.wall().time_since_epoch()).count());
  // Moves the clock on, so a second add that wrongly took a new time would show in the comparison
  // below.
  env.clock.sleep(std::chrono::seconds(100));
  // Adding the same bytes again changes the name and variant in place. "slim " with its trailing
  // space is not taken as slim, so the entry turns classic, while its position and first time
  // stay.
  ASSERT_TRUE(module().add_png(a, "Renamed", "slim ").ok());

  auto entries = module().load_library();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (SkinEntry{md5_hex(a), "Renamed", "classic", added_first}));
  EXPECT_EQ(entries[1].id, md5_hex(b));
  EXPECT_EQ(*read_file(lib() / (md5_hex(a) + ".png")), a);

  // Written with its keys in order, 0600, and read back the same by a fresh store.
  auto text = *read_file(lib() / "index.json");
  EXPECT_LT(text.find("\"id\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"variant\""), text.find("\"added\""));
  struct stat st {};
  ASSERT_EQ(::stat((lib() / "index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Skins, LibraryNamesAndVariants) {
  // Names lose surrounding white space, Unicode spaces included, and a blank one becomes "Skin".
  // Variants ignore case but are not trimmed, and anything other than slim becomes classic.
  struct Case {
    std::string name, variant, want_name, want_variant;
  } cases[] = {
      {"   ", "slim", "Skin", "slim"},
      {"", "SlIm", "Skin", "slim"},
      {"\xC2\xA0 Word \xE3\x80\x80", "", "Word", "classic"},  // no-break and ideographic spaces
      {"Two words", "slim ", "Two words", "classic"},
      {"x", "wide", "x", "classic"},
  };
  char fill = 'c';
  for (const auto& c : cases) {
    // A new fill each round makes a new picture. The same bytes would update one entry, and back()
    // would no longer prove that an entry was added.
    auto p = png(64, 64, 300, fill++);
    auto id = module().add_png(p, c.name, c.variant);
    ASSERT_TRUE(id.ok());
    auto entries = module().load_library();
    EXPECT_EQ(entries.back().name, c.want_name) << c.name;
    EXPECT_EQ(entries.back().variant, c.want_variant) << c.variant;
  }
}

TEST_F(Skins, LibraryCommandsEndToEnd) {
  fs::path file = env.home.root() / "mine.png";
  auto bytes = png(64, 64, 500, 'q');
  ASSERT_TRUE(write_file_atomic(file, bytes).ok());
  auto added = call("skinlib_add_file", {{"path", file.string()}, {"name", "Mine"}, {"variant", "slim"}});
  ASSERT_TRUE(added.ok) << added.text();
  std::string id = added.value.get<std::string>();

  auto listed = call("skinlib_list", json::object());
  ASSERT_TRUE(listed.ok);
  // Compared as raw text, because a parsed comparison would not notice a change in the order of
  // the keys.
  EXPECT_EQ(listed.raw, nlohmann::ordered_json::array({nlohmann::ordered_json{{"id", id}, {"name", "Mine"}, {"variant", "slim"},
                                                             {"added", module().load_library()[0].added},
                                                             {"file", (lib() / (id + ".png")).string()}}})
                            .dump());

  auto read = call("skinlib_read", {{"id", id}});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(*base64_decode(read.value.get<std::string>()), bytes);

  EXPECT_TRUE(call("skinlib_rename", {{"id", id}, {"name", " New "}}).ok);
  EXPECT_EQ(module().load_library()[0].name, "New");
  // Renaming refuses a blank name, whereas adding replaces it with "Skin".
  EXPECT_EQ(call("skinlib_rename", {{"id", id}, {"name", "  "}}).text(), "The name can't be empty");
  EXPECT_EQ(call("skinlib_rename", {{"id", "nope"}, {"name", "x"}}).text(), "skin not in library");

  // A picture deleted by hand hides the entry, which rename still finds.
  fs::remove(lib() / (id + ".png"));
  EXPECT_EQ(call("skinlib_list", json::object()).raw, "[]");
  EXPECT_EQ(call("skinlib_read", {{"id", id}}).text(), "skin not found");
  // Works on the index alone, so the missing picture doesn't matter here.
  EXPECT_TRUE(call("skinlib_rename", {{"id", id}, {"name", "Still"}}).ok);

  // Unknown ids and ids that would leave the folder delete nothing.
  ASSERT_TRUE(write_file_atomic(env.data() / "keep.png", "x").ok());
  auto before = index();
  // Seen from the library folder, this id plus ".png" names the file written just above. Using the
  // id in a path without checking it would delete that file.
  auto removed = call("skinlib_remove", {{"id", "../keep"}});
  EXPECT_TRUE(removed.ok);
  EXPECT_TRUE(removed.value.is_null());
  EXPECT_TRUE(fs::exists(env.data() / "keep.png"));
  EXPECT_EQ(index(), before);
  EXPECT_TRUE(call("skinlib_remove", {{"id", id}}).ok);
  // Removing the last entry leaves an index holding an empty list and doesn't delete the index
  // file.
  EXPECT_EQ(index(), json::array());
  EXPECT_EQ(*read_file(lib() / "index.json"), "[]");

  // Read failures are answered without an ERROR line; the others are logged.
  std::string log = env.log_text();
  EXPECT_EQ(log.find("skin not found"), std::string::npos);
  EXPECT_NE(log.find("skin not in library"), std::string::npos);
}

TEST_F(Skins, LibraryFilesThePageNamesAreCheckedBeforeReading) {
  fs::create_directories(env.home.root() / "pick");
  fs::path zero = env.home.root() / "pick" / "zero.png";
  // A read to the end of /dev/zero would never finish, and the link's name looks like an ordinary
  // picture.
  fs::create_symlink("/dev/zero", zero);
  fs::path fifo = env.home.root() / "pick" / "fifo.png";
  // Opening a pipe for reading waits for a writer that never comes, so the file type has to be
  // checked without a blocking open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = env.home.root() / "pick" / "big.png";
  // 5 << 20 is 5242880 bytes. The header is a valid 64×64 one, so size is the sole ground for
  // refusal.
  ASSERT_TRUE(write_file_atomic(big, png(64, 64, 5 << 20)).ok());

  for (const auto& p : {zero, fifo}) {
    auto r = call("skinlib_add_file", {{"path", p.string()}, {"name", "x"}, {"variant", "classic"}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text().find("is not a regular file"), std::string::npos) << r.text();
  }
  EXPECT_EQ(call("skinlib_add_file", {{"path", big.string()}, {"name", "x"}, {"variant", "classic"}}).text(),
            "The skin file is too large");
  // The length of 7 keeps the NUL inside the path; without it the string would end after "a".
  EXPECT_FALSE(call("skinlib_add_file", {{"path", std::string("a\0b.png", 7)}, {"name", "x"}, {"variant", ""}}).ok);
  EXPECT_EQ(call("upload_skin", {{"id", kMsa}, {"path", zero.string()}, {"variant", "slim"}}).text(),
            zero.string() + " is not a regular file");
  // None of the refused files may leave an entry behind, nor may the upload have reached the
  // server.
  EXPECT_FALSE(fs::exists(lib() / "index.json"));
  EXPECT_EQ(env.server.requests().size(), 0u);
}

TEST_F(Skins, LibraryIndexOneBadRecordIsSkipped) {
  auto good = png(64, 64, 300, 'g');
  std::string id = md5_hex(good);
  ASSERT_TRUE(write_file_atomic(lib() / (id + ".png"), good).ok());
  // Records are judged one by one. The second lacks a variant, the third has an id that is a path,
  // and the fourth has text where a time belongs. The log counts from 1, so these are records 2, 3
  // and 4.
  json idx = json::array({
      {{"id", id}, {"name", "Good"}, {"variant", "slim"}},  // no added: 0
      {{"id", "0123456789abcdef0123456789abcdef"}, {"name", "No variant"}},
      {{"id", "../../etc/passwd"}, {"name", "Escape"}, {"variant", "classic"}},
      {{"id", "fedcba9876543210fedcba9876543210"}, {"name", "Odd"}, {"variant", "classic"}, {"added", "x"}},
  });
  ASSERT_TRUE(write_file_atomic(lib() / "index.json", idx.dump()).ok());

  auto entries = module().load_library();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (SkinEntry{id, "Good", "slim", 0}));
  std::string log = env.log_text();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("skin library: record 2 skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("record 3 skipped"), std::string::npos);
  EXPECT_NE(log.find("record 4 skipped"), std::string::npos);
  // Skipping single records is not a failure of the whole file, so nothing is moved aside.
  EXPECT_FALSE(fs::exists(lib() / "index.json.bad"));
}

TEST_F(Skins, LibraryIndexThatCannotBeDecodedIsKeptAside) {
  // The repeated name key makes this undecodable. A parser that quietly keeps one of the two
  // values would accept it.
  const std::string broken = R"([{"id": "0123456789abcdef0123456789abcdef", "name": "A", "name": "B", "variant": "slim"}])";
  int n = 0;
  for (const std::string& text : {std::string("[{\"id\": oops"), broken, std::string("{\"not\":\"a list\"}")}) {
    // Each case in a data folder of its own.
    std::string folder = (env.home.root() / ("data" + std::to_string(++n))).string();
    // A fresh folder means the name index.json.bad is free each time, so the comparison below
    // cannot meet a copy from an earlier round.
    ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.dataDir = folder; }).ok());
    ASSERT_EQ(lib(), fs::path(folder) / "skin-library");
    ASSERT_TRUE(write_file_atomic(lib() / "index.json", text).ok());
    EXPECT_TRUE(module().load_library().empty()) << text;
    EXPECT_EQ(*read_file(lib() / "index.json.bad"), text);
    auto p = png(64, 64, 300, 'k');
    // The add starts a new index with one entry. It must neither bring back the broken text nor
    // touch the kept copy.
    ASSERT_TRUE(module().add_png(p, "New", "slim").ok());
    EXPECT_EQ(index().size(), 1u);
    EXPECT_EQ(*read_file(lib() / "index.json.bad"), text);
  }
}

TEST_F(Skins, LibrarySaveAndApply) {
  auto p = png(64, 64, 300, 's');
  std::string b64 = base64_encode(p);

  // The data address prefix is not stripped: the command takes bare base64.
  auto bad = call("skinlib_save", {{"png", "data:image/png;base64," + b64}, {"name", "x"}, {"variant", "slim"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text().find("invalid base64"), std::string::npos) << bad.text();
  EXPECT_EQ(env.log_text().find("invalid base64"), std::string::npos);  // not logged

  // An upload that fails answers its failure and the entry stays.
  game.fail_changes_with(500);
  // The picture is stored before it is uploaded. A failed upload therefore answers an error but
  // leaves the entry, and the cached skins are not cleared.
  auto failed = call("skinlib_save", {{"png", b64}, {"name", "Saved"}, {"variant", "slim"}, {"account", kMsa}});
  EXPECT_EQ(failed.text(), "Uploading the skin failed (500 Internal Server Error)");
  EXPECT_EQ(module().load_library().size(), 1u);
  EXPECT_EQ(world().cleared, 0);

  // Zero switches the forced failure off again.
  game.fail_changes_with(0);
  auto saved = call("skinlib_save", {{"png", b64}, {"name", "Saved"}, {"variant", "slim"}, {"account", kMsa}});
  ASSERT_TRUE(saved.ok) << saved.text();
  EXPECT_EQ(saved.value, md5_hex(p));
  EXPECT_EQ(game.uploaded_png(), p);
  EXPECT_EQ(game.uploaded_variant(), "slim");
  EXPECT_EQ(world().cleared, 1);

  // A null account means save without uploading. It also changes the stored variant to classic,
  // which the apply below then sends.
  auto plain = call("skinlib_save", {{"png", b64}, {"name", "Again"}, {"variant", "classic"}, {"account", nullptr}});
  EXPECT_EQ(plain.value, md5_hex(p));

  // Apply sends the entry's own variant; the account takes the profile's.
  auto applied = call("skinlib_apply", {{"account", kMsa}, {"id", md5_hex(p)}});
  ASSERT_TRUE(applied.ok) << applied.text();
  EXPECT_TRUE(applied.value.is_null());
  EXPECT_EQ(game.uploaded_variant(), "classic");
  EXPECT_EQ(world().get(kMsa).skin_url, env.base + "/textures/uploaded");
  // Taken from the profile the service returned, hence the upper case, while the library keeps
  // "classic".
  EXPECT_EQ(world().get(kMsa).skin_variant, "CLASSIC");
  EXPECT_EQ(call("skinlib_apply", {{"account", kMsa}, {"id", "0123"}}).text(), "skin not in library");
  EXPECT_EQ(call("skinlib_apply", {{"account", "nobody"}, {"id", md5_hex(p)}}).text(),
            "Add an account first (top right)");
}

// ---- Skins and capes ----

TEST_F(Skins, MicrosoftUploadAndReset) {
  fs::path file = env.home.root() / "s.png";
  auto bytes = png(64, 32, 900, 'm');
  ASSERT_TRUE(write_file_atomic(file, bytes).ok());
  auto r = call("upload_skin", {{"id", kMsa}, {"path", file.string()}, {"variant", "slim"}});
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(game.uploaded_png(), bytes);
  EXPECT_EQ(world().get(kMsa).skin_url, env.base + "/textures/uploaded");
  EXPECT_EQ(world().get(kMsa).skin_variant, "SLIM");  // the profile's word, not the one sent
  // Microsoft accounts get their skin from the game's own service, so the social service is not
  // told.
  EXPECT_TRUE(world().synced.empty());

  ASSERT_TRUE(call("reset_skin", {{"id", kMsa}}).ok);
  EXPECT_EQ(world().get(kMsa).skin_url, "");
  EXPECT_EQ(world().get(kMsa).skin_variant, "");
  EXPECT_EQ(env.server.count("DELETE", "/minecraft/profile/skins/active"), 1u);

  // Refused statuses store nothing.
  game.fail_changes_with(403);
  EXPECT_EQ(call("upload_skin", {{"id", kMsa}, {"path", file.string()}, {"variant", "classic"}}).text(),
            "Uploading the skin failed (403 Forbidden)");
  EXPECT_EQ(call("reset_skin", {{"id", kMsa}}).text(), "Resetting the skin failed (403 Forbidden)");
  // Still empty from the reset above: the refused upload did not store its address.
  EXPECT_EQ(world().get(kMsa).skin_url, "");

  // A picture that fails its checks is never sent.
  env.server.clear_log();
  ASSERT_TRUE(write_file_atomic(file, png(64, 48)).ok());
  EXPECT_EQ(call("upload_skin", {{"id", kMsa}, {"path", file.string()}, {"variant", "slim"}}).text(),
            "The skin must be 64×64 (or legacy 64×32) pixels, this one is 64×48");
  EXPECT_EQ(env.server.requests().size(), 0u);
  EXPECT_EQ(call("reset_skin", {{"id", "gone"}}).text(), "Add an account first (top right)");
}

TEST_F(Skins, OfflineUploadAndReset) {
  auto bytes = png(64, 64, 700, 'o');
  // The stored word is always one of two upper-case values. As in the library, case is ignored but
  // a trailing space is not, so "slim " gives CLASSIC.
  const std::pair<const char*, const char*> variants[] = {{"SlIm", "SLIM"}, {"slim ", "CLASSIC"}, {"", "CLASSIC"}};
  for (const auto& [word, stored] : variants) {
    ASSERT_TRUE(run_task(module().upload_account_skin(kOffline, bytes, word)).ok());
    EXPECT_EQ(world().get(kOffline).skin_variant, stored) << word;
  }
  // The second account uses the same bytes, so it shares the address and the one file on disk,
  // both named by the MD5.
  ASSERT_TRUE(run_task(module().upload_account_skin(kOffline2, bytes, "slim")).ok());
  std::string url = env.base + "/torvane/u/skins/" + md5_hex(bytes) + ".png";
  EXPECT_EQ(world().get(kOffline).skin_url, url);
  EXPECT_EQ(world().get(kOffline2).skin_url, url);
  EXPECT_EQ(*read_file(env.data() / "skins" / (md5_hex(bytes) + ".png")), bytes);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(env.data() / "skins")) ++files;
  EXPECT_EQ(files, 1u);
  // Three uploads for the first account and one for the second make four.
  ASSERT_EQ(world().synced.size(), 4u);
  EXPECT_EQ(world().synced.back().id, kOffline2);
  EXPECT_EQ(world().synced.back().skin_url, url);  // the social service gets the updated account

  ASSERT_TRUE(call("reset_skin", {{"id", kOffline}}).ok);
  EXPECT_EQ(world().get(kOffline).skin_url, "");
  EXPECT_EQ(world().get(kOffline).skin_variant, "");
  // Resetting one account leaves the file, because the second account's address still names it.
  EXPECT_TRUE(fs::exists(env.data() / "skins" / (md5_hex(bytes) + ".png")));
  EXPECT_EQ(world().synced.size(), 5u);
  // Offline skins are handled through the local folder and the ports, so the module itself sends
  // no request.
  EXPECT_EQ(env.server.requests().size(), 0u);
}

TEST_F(Skins, LocalSkinCacheAnswersOnlyPlainNamesOfTheServiceWithAFile) {
  // A second accepted address prefix, which lets addresses stored under it still find their local
  // file.
  env.set("torvane.skins", "https://old.example/u/skins/");
  const fs::path cache = env.data() / "skins";
  ASSERT_TRUE(write_file_atomic(cache / "abc123.png", png(64, 64)).ok());
  ASSERT_TRUE(write_file_atomic(cache / ".hidden.png", png(64, 64)).ok());
  // Points at a real picture in the same folder, so the refusal below is about the link itself and
  // not about its target.
  fs::create_symlink(cache / "abc123.png", cache / "link.png");
  fs::create_directories(cache / "dir.png");
  const std::string now = env.base + "/torvane/u/skins/";
  // Only a plain file name directly after a known prefix counts. "abc%31%32%33.png" would decode
  // to abc123.png, but it is not decoded, and "../skins/abc123.png" is refused even though it
  // leads back to the same file.
  const std::pair<std::string, bool> cases[] = {
      {now + "abc123.png", true},
      {"https://old.example/u/skins/abc123.png", true},
      {now + "missing.png", false},
      {now + ".hidden.png", false},
      {now + "link.png", false},
      {now + "dir.png", false},
      {now + "../skins/abc123.png", false},
      {now + "abc%31%32%33.png", false},
      {now, false},
      {"https://elsewhere.example/u/skins/abc123.png", false},
  };
  for (const auto& [url, found] : cases) {
    auto got = skins::local_skin_file(env.endpoints, env.data(), url);
    EXPECT_EQ(got.has_value(), found) << url;
    if (got) {
      EXPECT_EQ(*got, cache / "abc123.png") << url;
    }
  }
}

TEST_F(Skins, Capes) {
  game.add_cape("c1", "Migrator", false);
  game.add_cape("c2", "Vanilla", true);
  auto listed = call("get_capes", {{"id", kMsa}});
  ASSERT_TRUE(listed.ok) << listed.text();
  // Raw text again, to fix the order of the keys as well as their values.
  EXPECT_EQ(listed.raw, R"([{"id":"c1","alias":"Migrator","url":")" + env.base +
                            R"(/capes/c1","active":false},{"id":"c2","alias":"Vanilla","url":")" + env.base +
                            R"(/capes/c2","active":true}])");
  // Asking for an offline account's capes is not an error, unlike setting one further down.
  EXPECT_EQ(call("get_capes", {{"id", kOffline}}).raw, "[]");

  ASSERT_TRUE(call("set_cape", {{"id", kMsa}, {"cape", "c1"}}).ok);
  EXPECT_EQ(collect_cape_infos(game.profile()["capes"])[0].active, true);
  ASSERT_TRUE(call("set_cape", {{"id", kMsa}, {"cape", nullptr}}).ok);
  // Leaving the cape out means the same as null, namely take it off, which accounts for the two
  // DELETE requests.
  ASSERT_TRUE(call("set_cape", {{"id", kMsa}}).ok);
  EXPECT_EQ(env.server.count("DELETE", "/minecraft/profile/capes/active"), 2u);
  for (const auto& c : collect_cape_infos(game.profile()["capes"])) EXPECT_FALSE(c.active);

  env.server.clear_log();
  // An empty string is not treated as null. It goes out as a cape id in a PUT, and the service
  // refuses it.
  EXPECT_EQ(call("set_cape", {{"id", kMsa}, {"cape", ""}}).text(), "Changing the cape failed (400 Bad Request)");
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(json::parse(reqs[0].body), json({{"capeId", ""}}));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");

  EXPECT_EQ(call("set_cape", {{"id", kOffline}, {"cape", "c1"}}).text(),
            "Only Microsoft accounts have Minecraft capes — offline accounts pick a Zarvo cape in their friends "
            "profile");
  game.without_capes();
  EXPECT_EQ(call("get_capes", {{"id", kMsa}}).raw, "[]");
  EXPECT_EQ(call("get_capes", {{"id", "nobody"}}).text(), "Add an account first (top right)");
}

TEST(CapeInfos, EveryElementKept) {
  // The array mixes a wrong type for url, an element that is no object, and a state in lower case.
  // Each still yields one entry, with empty text where nothing usable was found.
  json capes = json::array({{{"id", "a"}, {"state", "ACTIVE"}, {"url", 5}}, "junk", {{"state", "active"}}});
  auto infos = collect_cape_infos(capes);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_TRUE(infos[0].active);
  EXPECT_EQ(infos[0].url, "");
  EXPECT_EQ(infos[1].id, "");
  EXPECT_FALSE(infos[2].active);
  // State is matched exactly, so "active" is passed over and the first "ACTIVE" entry, "v", wins
  // over "w". With no variant given it counts as CLASSIC.
  EXPECT_EQ(active_skin_of_profile(json{{"skins", json::array({{{"state", "active"}, {"url", "u"}},
                                                                {{"state", "ACTIVE"}, {"url", "v"}},
                                                                {{"state", "ACTIVE"}, {"url", "w"}}})}}),
            std::make_pair(std::string("v"), std::string("CLASSIC")));
  EXPECT_EQ(active_skin_of_profile(json::object()), std::make_pair(std::string(), std::string()));
}

TEST_F(Skins, ProfileFailuresAndTheDefaultPorts) {
  game.add_cape("c1", "A", true);
  // Replaces the profile answer set up by game. A 404 means the account doesn't own the game,
  // while other failures show their status.
  env.server.route("GET", "/minecraft/profile", FakeResponse::code(404));
  EXPECT_EQ(call("get_capes", {{"id", kMsa}}).text(), "This account doesn't own Minecraft Java Edition.");
  env.server.route("GET", "/minecraft/profile", FakeResponse::code(503));
  EXPECT_EQ(call("get_capes", {{"id", kMsa}}).text(), "Couldn't load the profile (503 Service Unavailable)");

  // Without the accounts module every account operation answers its missing-account text.
  auto bare = SkinsModule::create(env.home.settings(), env.http, env.endpoints);
  EXPECT_EQ(run_task(bare->reset_skin(kMsa)).error().render(), "Add an account first (top right)");
  EXPECT_EQ(run_task(bare->upload_account_skin(kMsa, png(64, 64), "slim")).error().render(),
            "Add an account first (top right)");
}

TEST_F(Skins, BearerTokenNeverFollowsARedirectToAnotherHost) {
  zarvo::testing::FakeServer other;
  other.start();
  other.route("GET", "/minecraft/profile", FakeResponse::json(R"({"capes":[]})"));
  env.server.route("GET", "/minecraft/profile", FakeResponse::redirect(other.url("/minecraft/profile")));
  auto r = call("get_capes", {{"id", kMsa}});
  auto seen = other.requests();
  // Proves the redirect was followed. Without a request here, the check for a missing header would
  // say nothing.
  ASSERT_EQ(seen.size(), 1u) << r.text();
  EXPECT_EQ(seen[0].header("authorization"), "");
}

// ---- Other players' skins ----

TEST_F(Skins, PlayerLookup) {
  auto pic = png(64, 64, 600, 'p');
  game.add_player("Notch", "069a79f444e94726a5befca90e38aaf5", pic, "slim");
  auto got = run_task(module().fetch_player_skin("  Notch \t"));
  ASSERT_TRUE(got.ok()) << got.error().render();
  EXPECT_EQ(got->png, pic);
  EXPECT_EQ(got->variant, "slim");
  // Looking up another player works without signing in, so no request may carry a token.
  for (const auto& r : env.server.requests()) EXPECT_EQ(r.header("authorization"), "") << r.path;

  game.add_player("Plain", "00000000000000000000000000000001", pic, "classic");
  EXPECT_EQ(run_task(module().fetch_player_skin("Plain"))->variant, "classic");
  // The variant from a player's profile must be exactly "slim". Upper case counts as classic here,
  // unlike the variants passed in by a caller.
  game.add_player("Caps", "00000000000000000000000000000002", pic, "SLIM");
  EXPECT_EQ(run_task(module().fetch_player_skin("Caps"))->variant, "classic");

  env.server.clear_log();
  // In order: 2 characters, 17 characters, a hyphen, non-ASCII letters and nothing at all. The
  // name becomes part of an address, so it is refused before any request.
  for (const char* bad : {"ab", "abcdefghijklmnopq", "has-hyphen", "Žluť", ""})
    EXPECT_EQ(run_task(module().fetch_player_skin(bad)).error().render(), "Enter a player name (3–16 characters)")
        << bad;
  EXPECT_EQ(env.server.requests().size(), 0u);
}

TEST_F(Skins, PlayerLookupStatuses) {
  // The two statuses 204 and 404 both mean that no such player exists.
  env.server.route("GET", "/users/profiles/minecraft/Ghost", FakeResponse::code(204));
  env.server.route("GET", "/users/profiles/minecraft/Gone", FakeResponse::code(404));
  env.server.route("GET", "/users/profiles/minecraft/Busy", FakeResponse::code(429));
  env.server.route("GET", "/users/profiles/minecraft/Broken", FakeResponse::code(500));
  EXPECT_EQ(run_task(module().fetch_player_skin("Ghost")).error().render(),
            "Player Ghost doesn't exist (or doesn't own Minecraft)");
  EXPECT_EQ(run_task(module().fetch_player_skin("Gone")).error().render(),
            "Player Gone doesn't exist (or doesn't own Minecraft)");
  EXPECT_EQ(run_task(module().fetch_player_skin("Busy")).error().render(),
            "Mojang is getting too many requests right now. Try again in a minute.");
  // Too many requests on the name lookup is reported at once, without the second attempt that the
  // session profile gets.
  EXPECT_EQ(env.server.count("GET", "/users/profiles/minecraft/Busy"), 1u);
  EXPECT_EQ(run_task(module().fetch_player_skin("Broken")).error().render(),
            "Mojang didn't answer (500 Internal Server Error)");

  // The session profile is asked twice, four seconds apart.
  auto pic = png(64, 64, 300, 'w');
  game.add_player("Waits", "00000000000000000000000000000003", pic);
  auto good = env.server.requests();  // keep the routed answer: re-route as a sequence
  std::string path = "/session/minecraft/profile/00000000000000000000000000000003";
  // Mirrors the service's form: the skin address sits in JSON, which is base64-encoded inside a
  // property called textures.
  auto profile = FakeGameServices::session_profile(
      {{"textures", FakeGameServices::base64(json{{"textures", {{"SKIN", {{"url", env.base + "/textures/00000000000000000000000000000003"}}}}}}.dump())}});
  // The answers are used in turn: the first request gets 429 and the second gets the profile.
  env.server.route("GET", path, std::vector<FakeResponse>{FakeResponse::code(429), FakeResponse::json(profile.dump())});
  // The clock adds up all waiting so far, so the difference is what counts, not the total.
  auto slept = env.clock.slept();
  auto got = run_task(module().fetch_player_skin("Waits"));
  ASSERT_TRUE(got.ok()) << got.error().render();
  EXPECT_EQ(env.clock.slept() - slept, std::chrono::seconds(4));
  EXPECT_EQ(env.server.count("GET", path), 2u);

  env.server.route("GET", path, FakeResponse::code(429));
  EXPECT_EQ(run_task(module().fetch_player_skin("Waits")).error().render(),
            "Mojang is getting too many requests right now. Try again in a minute.");
  // Two more requests on top of the first two: after a second 429 the module gives up.
  EXPECT_EQ(env.server.count("GET", path), 4u);
}

TEST_F(Skins, PlayerLookupTextures) {
  // The short id "abc" is enough to build the addresses of the session profile and the picture
  // below.
  env.server.route("GET", "/users/profiles/minecraft/Odd", FakeResponse::json(R"({"id":"abc"})"));
  std::string good = FakeGameServices::base64(
      json{{"textures", {{"SKIN", {{"url", env.base + "/textures/abc"}}}}}}.dump());
  // The first property named textures decides, even when it cannot be decoded and a good one
  // follows, while properties with other names are passed over. No SKIN entry, or properties that
  // are no list, count as a default skin and not as an error.
  struct Case {
    json props;
    bool found;
  } cases[] = {
      {FakeGameServices::session_profile({{"textures", "***"}, {"textures", good}}), false},  // first one counts
      {FakeGameServices::session_profile({{"other", good}, {"textures", good}}), true},
      {FakeGameServices::session_profile({{"textures", FakeGameServices::base64(R"({"textures":{}})")}}), false},
      {json{{"properties", "none"}}, false},
  };
  env.server.route("GET", "/textures/abc", FakeResponse::ok(png(64, 64), "image/png"));
  for (const auto& c : cases) {
    env.server.route("GET", "/session/minecraft/profile/abc", FakeResponse::json(c.props.dump()));
    auto got = run_task(module().fetch_player_skin("Odd"));
    if (c.found) EXPECT_TRUE(got.ok()) << c.props;
    else EXPECT_EQ(got.error().render(), "Odd uses a default skin") << c.props;
  }
  // Uses the good profile with a missing picture: a failed download keeps its own error and is not
  // reported as a default skin.
  env.server.route("GET", "/session/minecraft/profile/abc", FakeResponse::json(cases[1].props.dump()));
  env.server.route("GET", "/textures/abc", FakeResponse::code(404));
  EXPECT_EQ(run_task(module().fetch_player_skin("Odd")).error().render(), "HTTP 404 Not Found");
}

TEST_F(Skins, PlayerSkinOntoAccountsAndIntoTheLibrary) {
  auto pic = png(64, 64, 600, 'n');
  game.add_player("Notch", "069a79f444e94726a5befca90e38aaf5", pic, "slim");
  auto onto = call("skin_from_player", {{"id", kMsa}, {"name", "Notch"}});
  ASSERT_TRUE(onto.ok) << onto.text();
  EXPECT_EQ(game.uploaded_png(), pic);
  EXPECT_EQ(game.uploaded_variant(), "slim");

  // The player name is trimmed before the lookup, and a blank entry name falls back to it, giving
  // "Notch" and not "Skin".
  auto added = call("skinlib_add_player", {{"player", " Notch "}, {"name", "  "}});
  ASSERT_TRUE(added.ok) << added.text();
  // The time is compared with itself, since this test is not about when the entry was added.
  EXPECT_EQ(module().load_library().at(0), (SkinEntry{md5_hex(pic), "Notch", "slim", module().load_library()[0].added}));

  // A picture that is no skin is refused by the library; nothing is stored.
  game.add_player("Huge", "00000000000000000000000000000009", png(128, 128), "slim");
  EXPECT_EQ(call("skinlib_add_player", {{"player", "Huge"}, {"name", "H"}}).text(),
            "The skin must be 64×64 (or legacy 64×32) pixels, this one is 128×128");
  EXPECT_EQ(module().load_library().size(), 1u);
}

TEST_F(Skins, CurrentSkinIntoTheLibrary) {
  // The account has no skin address yet, so there is nothing to fetch.
  EXPECT_EQ(call("skinlib_add_current", {{"account", kOffline}, {"name", "x"}}).text(),
            "This account uses the default skin");

  // An offline skin in the local cache is read without any request.
  auto pic = png(64, 64, 500, 'c');
  ASSERT_TRUE(run_task(module().upload_account_skin(kOffline, pic, "slim")).ok());
  // Points the social service's answer at the file the upload has just written.
  world().cache_hit = env.data() / "skins" / (md5_hex(pic) + ".png");
  auto added = call("skinlib_add_current", {{"account", kOffline}, {"name", ""}});
  ASSERT_TRUE(added.ok) << added.text();
  EXPECT_EQ(module().load_library().at(0).name, "Skin");
  // The account holds "SLIM", which the library turns into its own lower-case form.
  EXPECT_EQ(module().load_library().at(0).variant, "slim");
  EXPECT_EQ(env.server.requests().size(), 0u);

  // Otherwise the address is fetched.
  world().cache_hit.reset();
  auto other = png(64, 32, 500, 'd');
  env.server.route("GET", "/textures/current", FakeResponse::ok(other, "image/png"));
  {
    // The block ends before the command runs, because the port callbacks take this same lock and
    // would otherwise wait forever.
    std::lock_guard lock(world().m);
    world().accounts[kMsa].skin_url = env.base + "/textures/current";
    world().accounts[kMsa].skin_variant = "CLASSIC";
  }
  auto fetched = call("skinlib_add_current", {{"account", kMsa}, {"name", "Mine"}});
  ASSERT_TRUE(fetched.ok) << fetched.text();
  EXPECT_EQ(fetched.value, md5_hex(other));
  // The address comes from account data, and the picture is fetched without the account's token.
  EXPECT_EQ(env.server.requests().back().header("authorization"), "");
}

TEST_F(Skins, LibraryPicturesAreNeverReadThroughALink) {
  auto p = png(64, 64, 300, 'l');
  std::string id = *module().add_png(p, "Linked", "slim");
  fs::path secret = env.home.root() / "secret.png";
  // The target is itself a valid skin, so if the link were followed, the checks on the picture
  // would let it through.
  ASSERT_TRUE(write_file_atomic(secret, png(64, 64, 300, 'z')).ok());
  fs::remove(lib() / (id + ".png"));
  fs::create_symlink(secret, lib() / (id + ".png"));
  EXPECT_EQ(call("skinlib_list", json::object()).raw, "[]");
  EXPECT_EQ(call("skinlib_read", {{"id", id}}).text(), "skin not found");
  // Applying reads the picture as well, so it has to refuse the link too. The empty upload below
  // shows nothing was sent.
  EXPECT_FALSE(call("skinlib_apply", {{"account", kMsa}, {"id", id}}).ok);
  EXPECT_EQ(game.uploaded_png(), "");
}

TEST_F(Skins, LibrarySaveOntoAnOfflineAccount) {
  auto p = png(64, 32, 300, 'f');
  auto saved = call("skinlib_save", {{"png", base64_encode(p)}, {"name", "Off"}, {"variant", "SLIM"}, {"account", kOffline}});
  ASSERT_TRUE(saved.ok) << saved.text();
  // The same result as uploading straight to the offline account: an address built from the MD5,
  // an upper-case variant and one call to the social service.
  EXPECT_EQ(world().get(kOffline).skin_url, env.base + "/torvane/u/skins/" + md5_hex(p) + ".png");
  EXPECT_EQ(world().get(kOffline).skin_variant, "SLIM");
  ASSERT_EQ(world().synced.size(), 1u);
  EXPECT_EQ(world().cleared, 1);
  EXPECT_EQ(env.server.requests().size(), 0u);
}

// ---- One operation behind a command and any other caller ----

// A command and a direct call of its operation (as a route of the in-game
// bridge makes) answer alike, failures included, and change the same things.
TEST_F(Skins, CommandsAndTheirOperationsAnswerAlike) {
  auto pic = png(64, 64, 600, 'o');
  game.add_player("Notch", "069a79f444e94726a5befca90e38aaf5", pic, "slim");
  env.server.route("GET", "/users/profiles/minecraft/Ghost", FakeResponse::code(204));
  fs::create_directories(env.home.root() / "pick");
  const fs::path folder = env.home.root() / "pick";
  const fs::path file = folder / "mine.png";
  ASSERT_TRUE(write_file_atomic(file, png(64, 64, 400, 'f')).ok());
  const std::string saved = png(64, 64, 500, 's');

  // Pairs a command with the direct call that should do the same work, both given the same
  // arguments.
  struct Case {
    const char* what;
    std::function<test::Answer()> command;
    std::function<Result<Json>()> operation;
  };
  // These two adapters turn a typed result into the JSON a command answers: an id becomes a
  // string, and plain success becomes null. Errors pass through unchanged so that their texts can
  // be compared.
  auto as_json = [](Result<std::string> r) -> Result<Json> {
    if (!r) return std::move(r).error();
    return Json(*r);
  };
  auto as_null = [](Status s) -> Result<Json> {
    if (!s) return std::move(s).error();
    return Json(nullptr);
  };
  // The cases run in this order on one module, so entries from earlier cases stay in the library,
  // and the checks after the loop depend on that.
  const Case cases[] = {
      {"a player's skin into the library, named after the player",
       [&] { return call("skinlib_add_player", {{"player", "Notch"}, {"name", " \t"}}); },
       [&] { return as_json(run_task(module().add_player("Notch", " \t"))); }},
      {"a player who does not exist",
       [&] { return call("skinlib_add_player", {{"player", "Ghost"}, {"name", "x"}}); },
       [&] { return as_json(run_task(module().add_player("Ghost", "x"))); }},
      {"a player's skin worn", [&] { return call("skin_from_player", {{"id", kMsa}, {"name", "Notch"}}); },
       [&] { return as_null(run_task(module().wear_player_skin(kMsa, "Notch"))); }},
      {"a picture file worn", [&] { return call("upload_skin", {{"id", kMsa}, {"path", file.string()}, {"variant", "slim"}}); },
       [&] { return as_null(run_task(module().upload_skin_file(kMsa, file, "slim"))); }},
      {"a folder for a picture",
       [&] { return call("skinlib_add_file", {{"path", folder.string()}, {"name", "x"}, {"variant", "classic"}}); },
       [&] { return as_json(module().add_file(folder, "x", "classic")); }},
      {"a picture file into the library",
       [&] { return call("skinlib_add_file", {{"path", file.string()}, {"name", "Mine"}, {"variant", "slim"}}); },
       [&] { return as_json(module().add_file(file, "Mine", "slim")); }},
      {"a picture saved and worn",
       [&] {
         return call("skinlib_save", {{"png", base64_encode(saved)}, {"name", "Worn"}, {"variant", "slim"}, {"account", kMsa}});
       },
       [&] { return as_json(run_task(module().save_to_library(saved, "Worn", "slim", kMsa))); }},
  };
  auto cleared_now = [] {
    std::lock_guard lock(world().m);
    return world().cleared;
  };
  for (const Case& c : cases) {
    const int cleared = cleared_now();
    const auto entries = module().load_library();
    // The command goes first and the operation repeats it. Since pictures are filed by their MD5
    // and keep their first time, a correct repeat leaves the entries exactly as they were.
    const test::Answer by_command = c.command();
    const int cleared_by_command = cleared_now() - cleared;
    const auto after_command = module().load_library();
    const Result<Json> by_operation = c.operation();
    EXPECT_EQ(by_command.ok, by_operation.ok()) << c.what << ": " << by_command.text();
    if (by_operation) {
      EXPECT_EQ(by_command.value, *by_operation) << c.what;
    } else {
      EXPECT_EQ(by_command.text(), by_operation.error().render()) << c.what;
    }
    // The second time changes nothing more than the first did: same entries,
    // and the cached list forgotten as often.
    EXPECT_EQ(module().load_library(), after_command) << c.what;
    // Counts both runs together: if the command cleared the cache once, the total must be 2, and
    // if it never did, 0.
    EXPECT_EQ(cleared_now() - cleared, 2 * cleared_by_command) << c.what;
    if (!by_operation) {
      EXPECT_EQ(after_command, entries) << c.what << ": a failure changed the library";
    }
  }
  const auto entries = module().load_library();
  // Three cases stored a picture: Notch, Mine and Worn. The failed and the wear-only cases added
  // nothing.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Notch");
  // The last case also wore its picture, so it must be the latest one uploaded.
  EXPECT_EQ(game.uploaded_png(), saved);
}
