// The skins module's offline upload and reset reach the service through the
// social service, bound as the App binds them, through the real dispatcher.
#include "skins/skins.hpp"
#include "social/fixture.hpp"

namespace zarvo::social {
namespace {

// Builds the first 24 bytes of a PNG and pads the rest: 8 bytes of signature, 4 of chunk length
// (13), the IHDR tag, then width and height. There is no checksum or pixel data, so the result is
// a header for size checks and not a picture that decodes.
std::string skin_png(char fill) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The explicit length 4 is needed: without it the constructor would stop at the first zero byte
  // and add nothing.
  s += std::string("\0\0\0\x0d", 4);
  s += "IHDR";
  // Width and height are written most significant byte first, as PNG stores them: 64 becomes 00 00
  // 00 40.
  for (uint32_t v : {64u, 64u})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  s.resize(400, fill);
  return s;
}

class SocialSkinFlowTest : public SocialTest {
 protected:
  void SetUp() override {
    // Assigned ahead of the base SetUp so the hook is in place when the service is built. The
    // endpoints and data folder are looked up at each call, not captured here.
    tweak_ = [this](SocialDeps& d) {
      d.skin_file = [this](const std::string& url) {
        return skins::local_skin_file(fake_.endpoints(), home_.settings().data_dir(), url);
      };
    };
    SocialTest::SetUp();
    skins::AccountPort accounts;
    // The id is taken by value because this is a coroutine: its frame keeps the copy, where a
    // reference could dangle after a suspension.
    accounts.fresh = [this](std::string id) -> rt::Task<Result<skins::SkinAccount>> {
      auto store = accounts_->load();
      for (const auto& a : store->accounts)
        if (a.id == id)
          co_return skins::SkinAccount{a.id, a.kind, a.username, a.uuid, a.accessToken, a.skinUrl, a.skinVariant};
      co_return Error("no such account");
    };
    accounts.save_skin = [this](const std::string& id, const std::string& url,
                                const std::string& variant) -> Result<skins::SkinAccount> {
      auto store = accounts_->load();
      // A copy is edited, so nothing changes unless store_account succeeds; on failure its error
      // is returned in place of an account.
      for (auto a : store->accounts)
        if (a.id == id) {
          a.skinUrl = url;
          a.skinVariant = variant;
          if (auto st = accounts_->store_account(a); !st) return std::move(st).error();
          return skins::SkinAccount{a.id, a.kind, a.username, a.uuid, a.accessToken, a.skinUrl, a.skinVariant};
        }
      return Error("no such account");
    };
    skins::SocialPort port = skins::no_social(home_.settings(), fake_.endpoints());
    // Translates the skins module's account into the social one. Five fields are carried over; the
    // name and access token are not.
    port.sync_skin = [this](skins::SkinAccount a) -> rt::Task<void> {
      accounts::Account account;
      account.id = a.id;
      account.kind = a.kind;
      account.uuid = a.uuid;
      account.skinUrl = a.skin_url;
      account.skinVariant = a.skin_variant;
      co_await social_->sync_skin(std::move(account));
    };
    port.clear_skins_cache = [this] { social_->clear_skins_cache(); };
    skins_ = skins::SkinsModule::create(home_.settings(), test::http(), fake_.endpoints(), accounts, port);
    skins_->register_commands(dispatcher_);
  }

  // The token must be known to the fake and saved for the account before social_login is called.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  accounts::Account signed_in_offline() {
    auto a = add_offline("Alex");
    fake_.add_player("tok-a", a.uuid, "Alex");
    social_->save_token(a.id, "tok-a");
    auto r = call("social_login");
    EXPECT_TRUE(r.ok) << r.text();
    return a;
  }

  std::shared_ptr<skins::SkinsModule> skins_;
};

// The first get_cached fills the skins cache, so the second fetch of /skins counted below shows
// that the upload emptied it; otherwise the count would stay at 1.
TEST_F(SocialSkinFlowTest, AnOfflineUploadPutsTheSkinAndAResetRemovesIt) {
  auto a = signed_in_offline();
  (void)test::run_task(social_->get_cached(SocialService::CachedList::skins));
  const auto file = home_.data() / "mine.png";
  std::filesystem::create_directories(file.parent_path());
  const std::string png = skin_png('s');
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // upload reads them.
  std::ofstream(file, std::ios::binary) << png;

  auto up = call("upload_skin", {{"id", a.id}, {"path", file.string()}, {"variant", "slim"}});
  ASSERT_TRUE(up.ok) << up.text();
  auto sent = fake_.requests("/skin");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].query, "slim=true");
  EXPECT_EQ(sent[0].body, png);
  // The skins list is asked for again.
  (void)test::run_task(social_->get_cached(SocialService::CachedList::skins));
  EXPECT_EQ(fake_.requests("/skins").size(), 2u);

  auto reset = call("reset_skin", {{"id", a.id}});
  ASSERT_TRUE(reset.ok) << reset.text();
  // The fake's log keeps growing, so the reset is the second entry, after the upload's PUT.
  sent = fake_.requests("/skin");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "DELETE");
}

// The same upload without a saved token: the command succeeds, and no request for /skin goes out.
TEST_F(SocialSkinFlowTest, NotSignedInTheUploadStillWorksAndSendsNothing) {
  auto a = add_offline("Alex");
  const auto file = home_.data() / "mine.png";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << skin_png('c');
  auto up = call("upload_skin", {{"id", a.id}, {"path", file.string()}, {"variant", "classic"}});
  ASSERT_TRUE(up.ok) << up.text();
  EXPECT_TRUE(fake_.requests("/skin").empty());
}

}  // namespace
}  // namespace zarvo::social
