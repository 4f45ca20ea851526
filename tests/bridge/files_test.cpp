// The companion's routes to the launcher's files, through the companion
// stand-in: the game's screenshots in a real instance folder (opened,
// copied to the clipboard with the real tools where this machine has them,
// uploaded and sent through the social fake), the wardrobe with real PNGs in
// the skin library, and modpacks installed from share codes the project's own
// encoder made, against the catalogue fakes.
#include <sys/wait.h>

#include <csignal>
#include <set>

#include "bridge/rig.hpp"
#include "bridge/shots.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "content/bulk.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "downloads/downloads.hpp"
#include "instances/module.hpp"
#include "packs/module.hpp"
#include "packs/presets.hpp"
#include "packs/shared_pack.hpp"
#include "skins/skins.hpp"
#include "support/companion.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/program_events.hpp"
#include "support/test_catalogs.hpp"

namespace zarvo::bridge {
namespace {

using nlohmann::json;

// ---- real PNG files ----

uint32_t crc32_of(std::string_view bytes) {
  // The CRC that PNG asks for at the end of each chunk: it starts with all bits set, takes the
  // lowest bit first and is inverted at the end.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // `0u - (c & 1u)` is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
// PNG and the Adler-32 sum store numbers with the highest byte first: 320 is 0x140 and becomes the
// bytes 00 00 01 40. The braces build the string from its four characters, so zero bytes are kept.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length counts the data alone, while the CRC covers type and data. The closing IEND chunk
// therefore has length 0 and a CRC over its four letters.
std::string chunk(std::string_view type, std::string_view data) {
  std::string typed = std::string(type) + std::string(data);
  return be32(static_cast<uint32_t>(data.size())) + typed + be32(crc32_of(typed));
}
// An RGBA picture of w×h in one colour; `padding` bytes of text make it larger.
std::string real_png(uint32_t w, uint32_t h, uint8_t shade = 200, size_t padding = 0) {
  // Each row is a filter byte followed by four bytes for each pixel, so 16×9 gives 9 × (1 + 64) =
  // 585 bytes before compression. Red is `shade`, green and blue are the low bytes of x and y, and
  // alpha is full. Another `shade` therefore gives another file, which the wardrobe tests use to
  // get several distinct skins of one size.
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');  // no filter
    for (uint32_t x = 0; x < w; ++x) raw += std::string{static_cast<char>(shade), static_cast<char>(x), static_cast<char>(y), '\xff'};
  }
  // zlib's wrapper around raw DEFLATE: header, data, Adler-32.
  uint32_t a = 1, b = 0;
  // The sum runs over the uncompressed rows and not over the DEFLATE output. `a` starts at 1 and
  // adds up the bytes, `b` adds up the values of `a`; `b` takes the upper 16 bits of the result.
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::string zlib = std::string("\x78\x01", 2) + packs::deflate_raw(raw) + be32((b << 16) | a);
  // The length 5 is spelled out because the text holds zero bytes, and a plain C string would end
  // at the first of them.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  png += chunk("IHDR", ihdr);
  // A tEXt chunk is not compressed and does not touch the picture, so it sets the file's size
  // directly: 8 bytes of keyword and separator, 12 of chunk frame, and the padding. A padding of
  // 70000 makes the file 70020 bytes larger with its dimensions unchanged.
  if (padding) {
    std::string text = "Comment";
    text.push_back('\0');
    for (size_t i = 0; i < padding; ++i) text.push_back(static_cast<char>('a' + (i * 7919) % 26));
    png += chunk("tEXt", text);
  }
  png += chunk("IDAT", zlib);
  png += chunk("IEND", "");
  return png;
}

bool is_png_on_disk(const fs::path& p) {
  std::string bytes = read_text(p);
  // Looks at the eight signature bytes only; rfind with position 0 is a test for the beginning
  // that does not search the rest of the file.
  return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

// ---- the fixture ----

class BridgeFiles : public BridgeRig {
 protected:
  // The base comes first, since everything here is built on its home folder, accounts, social
  // client and fake service. The skins module is then given ports that lead back to those same
  // objects, so a skin worn through the bridge ends up in the stored account and at the fake
  // service.
  void SetUp() override {
    BridgeRig::SetUp();
    instances_ = home_.settings().data_dir() / "instances";
    skins::AccountPort accounts_port;
    // Reads the stored accounts on each call, so the module sees a skin that was saved a moment
    // ago.
    accounts_port.fresh = [this](std::string id) -> rt::Task<Result<skins::SkinAccount>> {
      for (const auto& a : accounts_->load()->accounts)
        if (a.id == id) co_return skin_account(a);
      co_return Error("no such account");
    };
    accounts_port.save_skin = [this](const std::string& id, const std::string& url,
                                     const std::string& variant) -> Result<skins::SkinAccount> {
      // The loop variable is a copy: the change exists only in it until store_account has written
      // it, and a failed write is returned as the error.
      for (auto a : accounts_->load()->accounts) {
        if (a.id != id) continue;
        a.skinUrl = url;
        a.skinVariant = variant;
        if (Status s = accounts_->store_account(a); !s) return std::move(s).error();
        return skin_account(a);
      }
      return Error("no such account");
    };
    // Starts from the port without a social service and replaces the two functions the tests
    // observe; the others stay as no_social made them.
    skins::SocialPort social_port = skins::no_social(home_.settings(), fake_.endpoints());
    social_port.sync_skin = [this](skins::SkinAccount a) -> rt::Task<void> {
      // The social client takes the account type of the accounts module, so the fields are carried
      // back one by one. The access token is not among them.
      accounts::Account account;
      account.id = a.id;
      account.kind = a.kind;
      account.username = a.username;
      account.uuid = a.uuid;
      account.skinUrl = a.skin_url;
      account.skinVariant = a.skin_variant;
      co_await social_->sync_skin(std::move(account));
    };
    // Leads to the client the bridge reads from. Without it, the list of skins would be answered
    // from the cache after a change, and WearingALibrarySkin would not see a new request.
    social_port.clear_skins_cache = [this] { social_->clear_skins_cache(); };
    skins_ = skins::SkinsModule::create(home_.settings(), test::http(), fake_.endpoints(), std::move(accounts_port),
                                        std::move(social_port));
  }

  // The offline player signed in under the account's own uuid, so that the
  // skins it wears reach the service.
  void sign_in_as_account(const std::string& name = "Alex") {
    // The fake service must know the player under this uuid, and the token must be saved for this
    // account's id, before sign_in() runs. A failing ASSERT leaves only this helper; the test that
    // called it carries on.
    auto a = add_offline(name);
    fake_.add_player("tok-" + name, a.uuid, name);
    social_->save_token(a.id, "tok-" + name);
    auto r = test::run_task(social_->sign_in());
    ASSERT_TRUE(r.ok()) << r.error().render();
  }

  static skins::SkinAccount skin_account(const accounts::Account& a) {
    // The values are matched by position, so their order has to follow the fields of SkinAccount.
    return skins::SkinAccount{a.id, a.kind, a.username, a.uuid, a.accessToken, a.skinUrl, a.skinVariant};
  }

  // The bridge with the file routes' ports: stand-in openers and clipboard
  // tools record what they were handed.
  void start_files(std::function<void(BridgeDeps&)> more = {}) {
    // May be called again in the same test to start a bridge with other settings, as the clipboard
    // tests do.
    start({}, [this, more](BridgeDeps& d) {
      d.routes.instances_dir = [this] { return instances_; };
      // A plain pointer: the fixture's skins_ keeps the module alive and must not be reset while
      // the bridge runs.
      d.routes.skins = skins_.get();
      d.routes.open_file = [this](std::string path) -> rt::Task<Status> {
        std::lock_guard lock(mutex_);
        opened_files_.push_back(path);
        co_return Status{};
      };
      // Asked through a function when it is needed, unlike the environment on the next line, which
      // is handed over once at the start. A test therefore has to fill clipboard_env_ before it
      // calls start_files().
      d.routes.wayland = [this] { return wayland_.load(); };
      d.routes.clipboard_env = clipboard_env_;
      // Runs last, so a test can replace any of the ports set above.
      if (more) more(d);
    });
    // Each start gives a port and a secret of its own, so the companion is made anew; one kept
    // from an earlier start would talk to a bridge that is gone.
    companion_.emplace(info_.port, info_.secret);
  }

  // Writes a file below the instances folder, with its parent folders, and returns its path. Any
  // relative path will do, so tests also use it for files that must not count as screenshots.
  fs::path shot(const fs::path& relative, const std::string& bytes = real_png(16, 9)) {
    const fs::path p = instances_ / relative;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(write_file_atomic(p, bytes));
    return p;
  }
  // The skins the service was handed.
  std::vector<testing::FakeRequest> puts() const {
    std::vector<testing::FakeRequest> out;
    // The same path may be asked with other methods, so only the PUTs count as skins handed over.
    for (auto& r : fake_.requests("/skin"))
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  std::vector<std::string> opened() {
    // Returns a copy made under the lock, because the opener adds to the list from the bridge's
    // side.
    std::lock_guard lock(mutex_);
    return opened_files_;
  }
  // A folder of stand-in programs: each named one records its arguments and
  // standard input in <name>.out and ends with its status; `sh` is the real one.
  fs::path tools(const std::vector<std::pair<std::string, int>>& programs) {
    // A new folder for each call, so the records of one case cannot be mistaken for those of the
    // next.
    const fs::path dir = home_.root() / ("tools-" + std::to_string(++tool_sets_));
    fs::create_directories(dir);
    // The test sets PATH to this folder alone, which keeps the machine's own clipboard tools out.
    // The shell must then be found here as well, and the scripts call /bin/cat by its full path
    // for the same reason.
    fs::create_symlink("/bin/sh", dir / "sh");
    for (const auto& [name, status] : programs)
      EXPECT_TRUE(write_file_atomic(dir / name,
                                    "#!/bin/sh\necho \"$@\" > '" + (dir / (name + ".args")).string() + "'\n/bin/cat > '" +
                                        (dir / (name + ".in")).string() + "'\necho 'stand-in " + name +
                                        " says hi' >&2\nexit " + std::to_string(status) + "\n",
                                    0755));
    return dir;
  }

  fs::path instances_;
  std::shared_ptr<skins::SkinsModule> skins_;
  std::optional<test::Companion> companion_;
  // Guarded by mutex_; read it through opened().
  std::vector<std::string> opened_files_;
  // Atomic because the test changes it while the bridge may be reading it.
  std::atomic<bool> wayland_{false};
  std::vector<std::pair<std::string, std::string>> clipboard_env_;
  int tool_sets_ = 0;
};

// ---- screenshots ----

TEST_F(BridgeFiles, OnlyScreenshotsOfTheInstancesOpen) {
  const fs::path good = shot("Pack/minecraft/screenshots/2024-05-01_12.00.00.png");
  const fs::path upper = shot("Pack/minecraft/screenshots/Big.PNG");
  const fs::path nested = shot("Pack/minecraft/screenshots/old/a.png");
  // The folder's name is compared with its case, the ending without: this file is refused while
  // Big.PNG opens. The following files each break one rule: wrong ending, no name before the
  // ending, a longer ending, the wrong folder, no such folder at all.
  shot("Pack/minecraft/Screenshots/case.png");
  shot("Pack/minecraft/screenshots/photo.jpg");
  shot("Pack/minecraft/screenshots/.png");
  shot("Pack/minecraft/screenshots/a.pngx");
  shot("Pack/minecraft/resourcepacks/pack.png");
  shot("Pack/icon.png");
  // A folder with a fitting name in the right place; only a regular file is a screenshot.
  fs::create_directories(instances_ / "Pack/minecraft/screenshots/dir.png");
  // Outside the instances folder, also in a folder named like theirs.
  const fs::path outside = home_.root() / "elsewhere" / "screenshots" / "secret.png";
  fs::create_directories(outside.parent_path());
  ASSERT_TRUE(write_file_atomic(outside, real_png(4, 4)));
  // A link inside pointing out, a screenshots folder that is a link out, and
  // a link from outside to a real screenshot.
  fs::create_symlink(outside, instances_ / "Pack/minecraft/screenshots/out.png");
  fs::create_directories(instances_ / "Linked/minecraft");
  fs::create_directory_symlink(outside.parent_path(), instances_ / "Linked/minecraft/screenshots");
  const fs::path link_in = home_.root() / "desktop-link.png";
  const fs::path screens = instances_ / "Pack/minecraft/screenshots";
  fs::create_symlink(good, link_in);
  start_files();

  // The path is resolved first and judged afterwards. That is why a link lying outside opens when
  // it leads to a real screenshot, while out.png, which lies in the right folder, is refused for
  // where it leads. What cannot be resolved, a relative path included, is "file not found"; what
  // exists but breaks a rule is "not a screenshot". The path with a zero byte must not be cut
  // there, or its front part would name a screenshot that exists.
  struct Case {
    json path;
    std::string error;  // empty: opened, as this canonical path
    fs::path opens = {};
  } cases[] = {
      {good.string(), "", good},
      {upper.string(), "", upper},
      {nested.string(), "", nested},
      {link_in.string(), "", good},
      {(instances_ / "Pack/minecraft/screenshots/old/../2024-05-01_12.00.00.png").string(), "", good},
      {(instances_ / "Pack/minecraft/Screenshots/case.png").string(), "not a screenshot"},
      {(instances_ / "Pack/minecraft/screenshots/photo.jpg").string(), "not a screenshot"},
      {(instances_ / "Pack/minecraft/screenshots/.png").string(), "not a screenshot"},
      {(instances_ / "Pack/minecraft/screenshots/a.pngx").string(), "not a screenshot"},
      {(instances_ / "Pack/minecraft/resourcepacks/pack.png").string(), "not a screenshot"},
      {(instances_ / "Pack/icon.png").string(), "not a screenshot"},
      {(instances_ / "Pack/minecraft/screenshots/dir.png").string(), "not a screenshot"},
      {outside.string(), "not a screenshot"},
      {(screens / fs::relative(outside, screens)).string(), "not a screenshot"},
      {(instances_ / "Pack/minecraft/screenshots/out.png").string(), "not a screenshot"},
      {(instances_ / "Linked/minecraft/screenshots/secret.png").string(), "not a screenshot"},
      {(instances_ / "Pack/minecraft/screenshots/missing.png").string(), "file not found"},
      {"Pack/minecraft/screenshots/2024-05-01_12.00.00.png", "file not found"},
      {good.string() + std::string(1, '\0') + "x", "file not found"},
      {"", "file not found"},
      {42, "file not found"},
      {nullptr, "file not found"},
  };
  for (const auto& c : cases) {
    const auto reply = companion_->open_path(c.path);
    if (c.error.empty()) {
      EXPECT_EQ(reply.body, (json{{"ok", true}})) << c.path;
      // Guards back() on the next line, which may not be called on an empty list.
      ASSERT_FALSE(opened().empty());
      // The opener gets the resolved path, not the text the companion sent: for the link it is the
      // target, and for the path with ".." the direct one.
      EXPECT_EQ(opened().back(), c.opens.string()) << c.path;
    } else {
      EXPECT_EQ(reply.status, 400) << c.path;
      EXPECT_EQ(reply.error(), c.error) << c.path;
    }
  }
  // One for each case without an error: the plain file, the upper-case ending, the nested folder,
  // the link from outside and the path with "..". No refused path reached the opener.
  EXPECT_EQ(opened().size(), 5u);
  // Every screenshot route asks the same question before it acts.
  sign_in();
  // The player is signed in by now, so the refusal comes from the path and not from a missing
  // sign-in.
  for (const std::string route : {"/shots/copy", "/shots/send", "/shots/upload"})
    EXPECT_EQ(companion_->post(route, {{"path", outside.string()}, {"to", "u"}}).error(), "not a screenshot") << route;
  EXPECT_TRUE(fake_.uploads().empty());
  EXPECT_TRUE(fake_.requests("/messages").empty());
}

// A data folder that itself lies in a folder named "screenshots" does not
// make every picture of every instance a screenshot.
TEST_F(BridgeFiles, AScreenshotsFolderAboveTheDataFolderDoesNotCount) {
  // Only the part of a path below the instances folder may supply the "screenshots" folder. Here
  // each file has one above it, so a search through the whole path would accept Pack/icon.png as
  // well.
  const fs::path data = home_.root() / "screenshots" / "Zarvo";
  ASSERT_TRUE(home_.settings().update([&](Settings& s) { s.dataDir = data.string(); }));
  // SetUp worked this path out from the old data folder, so it has to follow the new setting
  // before shot() and start_files() use it.
  instances_ = data / "instances";
  const fs::path icon = shot("Pack/icon.png");
  const fs::path real = shot("Pack/minecraft/screenshots/a.png");
  start_files();
  EXPECT_EQ(companion_->open_path(icon.string()).error(), "not a screenshot");
  EXPECT_TRUE(companion_->open_path(real.string()).ok());
  // No instances folder at all: nothing is a screenshot.
  fs::remove_all(instances_);
  // The file exists and lies in a screenshots folder, so the refusal is "not a screenshot" and not
  // "file not found".
  const fs::path loose = data / "x" / "screenshots" / "b.png";
  fs::create_directories(loose.parent_path());
  ASSERT_TRUE(write_file_atomic(loose, real_png(2, 2)));
  EXPECT_EQ(companion_->open_path(loose.string()).error(), "not a screenshot");
}

TEST_F(BridgeFiles, TheOpenersFailureIsTheRoutesError) {
  const fs::path good = shot("Pack/minecraft/screenshots/a.png");
  // The extra function runs after the fixture's own ports are set, so this opener replaces the
  // recording one.
  start_files([&](BridgeDeps& d) {
    d.routes.open_file = [](std::string) -> rt::Task<Status> { co_return Error("xdg-open: exit code 4"); };
  });
  EXPECT_EQ(companion_->open_path(good.string()).error(), "xdg-open: exit code 4");
}

TEST_F(BridgeFiles, CopyHandsTheClipboardToolOneFileUri) {
  // The name holds a letter outside ASCII, a space and a slash. In the URI é becomes its two UTF-8
  // bytes %C3%A9 and the space %20, while the slashes stay as they are.
  const fs::path file = shot("Pack/minecraft/screenshots/é/a b.png");
  const std::string canonical = fs::canonical(file).string();
  std::string want = "file://";
  // The part before "/é/" is taken over unescaped, which holds as long as the temporary folder's
  // path has no character that needs escaping.
  for (const std::string& piece : {canonical.substr(0, canonical.find("/é/")), std::string("/%C3%A9/a%20b.png")})
    want += piece;
  want += "\r\n";
  // Checks the expected text itself first: if this stops the test, the encoding is wrong and not
  // the way the tool is called.
  ASSERT_EQ(clipboard_uri_list(canonical), want);
  // The display type alone picks the tool: with both present, X11 uses xclip and Wayland wl-copy.
  // There is no falling back to the other, as the last case shows, where xclip is there but
  // wl-copy is missing and the copy fails.
  struct Case {
    bool wayland;
    std::vector<std::pair<std::string, int>> programs;
    std::string ran;    // the tool that got the text, none when the copy fails
    std::string args;   // its arguments
    std::string error;  // the route's error
  } cases[] = {
      {false, {{"xclip", 0}, {"wl-copy", 0}}, "xclip", "-selection clipboard -t text/uri-list\n", ""},
      {true, {{"xclip", 0}, {"wl-copy", 0}}, "wl-copy", "--type text/uri-list\n", ""},
      // The tool's failure is its standard error, trimmed.
      {false, {{"xclip", 1}}, "xclip", "-selection clipboard -t text/uri-list\n", "stand-in xclip says hi"},
      // No wl-copy on Wayland: the shell's own complaint.
      {true, {{"xclip", 0}}, "", "", "wl-copy"},
  };
  for (const auto& c : cases) {
    const fs::path dir = tools(c.programs);
    wayland_ = c.wayland;
    clipboard_env_ = {{"PATH", dir.string()}};
    // The environment is handed over at the start, so each case needs a bridge of its own.
    start_files();
    const auto reply = companion_->copy_shot(file.string());
    if (c.error.empty()) {
      EXPECT_EQ(reply.body, (json{{"ok", true}})) << c.ran;
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.error().find(c.error), std::string::npos) << reply.error();
      // The script ends its complaint with a newline. The error has to equal its own trimmed form,
      // so that newline must be gone.
      EXPECT_EQ(reply.error(), std::string(trim(reply.error())));
    }
    if (!c.ran.empty()) {
      // The tool reads the URI list from standard input, byte for byte and with its CRLF; the
      // arguments carry only the type.
      EXPECT_EQ(read_text(dir / (c.ran + ".in")), want) << c.ran;
      EXPECT_EQ(read_text(dir / (c.ran + ".args")), c.args) << c.ran;
    }
    for (const auto& [name, status] : c.programs) {
      if (name != c.ran) {
        // A tool that was present but not chosen must not have been started at all.
        EXPECT_FALSE(fs::exists(dir / (name + ".in"))) << name;
      }
    }
  }
}

// The real tools: xclip on a virtual X server serves the file URI to
// whoever pastes; wl-copy without a compositor says why it cannot.
TEST_F(BridgeFiles, CopyWithTheRealClipboardTools) {
  if (!have_program("xclip") || !have_program("Xvfb") || !have_program("wl-copy"))
    GTEST_SKIP() << "xclip, wl-copy or Xvfb is not installed (scripts/setup.sh installs them)";
  const fs::path file = shot("Pack/minecraft/screenshots/a b.png");
  // Xvfb tells its display number once it is ready.
  int ready[2];
  // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to this
  // pipe. No fixed number has to be chosen, and reading the line also waits until the server is
  // ready.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t xvfb = ::fork();
  if (xvfb == 0) {
    ::close(ready[0]);
    const std::string fd = std::to_string(ready[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
    // Reached only when Xvfb could not be started. _exit leaves the child without running the exit
    // handlers it shares with the test process.
    _exit(127);
  }
  ::close(ready[1]);
  // The parent has closed its own copy of the writing end. If Xvfb dies early, the pipe has no
  // writer left and read() returns 0, so the loop ends with an empty number instead of waiting
  // forever.
  std::string number;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(ready[0]);
  // The child is ended and waited for before the skip, so no process stays behind.
  if (number.empty()) {
    ::kill(xvfb, SIGKILL);
    ::waitpid(xvfb, nullptr, 0);
    GTEST_SKIP() << "Xvfb did not start";
  }
  const std::string display = ":" + number;
  clipboard_env_ = {{"DISPLAY", display}};
  start_files();
  EXPECT_EQ(companion_->copy_shot(file.string()).body, (json{{"ok", true}}));
  // xclip takes the selection from the background after the shell ended:
  // pasting is retried until it has.
  const std::string want = clipboard_uri_list(fs::canonical(file).string());
  Ran pasted;
  EXPECT_TRUE(test::wait_until([&] {
    // The time limit covers a paste that gets no answer from the selection's owner. The last
    // result is kept outside the lambda, so that the comparison after the wait can show what was
    // pasted.
    pasted = run_command("DISPLAY=" + display + " timeout 20 xclip -o -selection clipboard -t text/uri-list 2>/dev/null");
    return pasted.out == want;
  }));
  EXPECT_EQ(pasted.out, want);
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);

  // Wayland named, no compositor there.
  wayland_ = true;
  // The display name leads nowhere and the runtime folder is the test's own home, so wl-copy
  // cannot find a compositor even on a desktop that runs one.
  clipboard_env_ = {{"WAYLAND_DISPLAY", "zarvo-test-no-such-display"},
                    {"XDG_RUNTIME_DIR", home_.root().string()}};
  start_files();
  const auto refused = companion_->copy_shot(file.string());
  EXPECT_EQ(refused.status, 400);
  // The reason comes from wl-copy's own output, so only the word it is bound to contain is
  // checked.
  EXPECT_NE(refused.error().find("Wayland"), std::string::npos) << refused.error();
}

TEST_F(BridgeFiles, ShotsAreUploadedAndSentThroughTheService) {
  const std::string bytes = real_png(320, 180);
  const fs::path file = shot("Pack/minecraft/screenshots/2024 boss fight.png", bytes);
  // The fake answers a message with the body it received, so the reply of /shots/send shows what
  // the bridge sent.
  fake_.server().route("POST", std::string(testing::FakeSocial::kBase) + "/messages", [](const testing::FakeRequest& r) {
    return testing::FakeResponse::json(json{{"id", "m1"}, {"got", json::parse(r.body, nullptr, false)}}.dump());
  });
  start_files();
  // Signed out: the service's own text, and nothing leaves.
  EXPECT_EQ(companion_->upload_shot(file.string()).error(), "Nejsi přihlášený do přátel");
  EXPECT_TRUE(fake_.uploads().empty());
  sign_in();

  // An upload on its own answers the link and the size and sends no message; the file keeps its
  // own name, spaces included.
  const auto uploaded = companion_->upload_shot(file.string());
  ASSERT_TRUE(uploaded.ok()) << uploaded.body;
  auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].name, "2024 boss fight.png");
  EXPECT_EQ(uploads[0].size, bytes.size());
  EXPECT_EQ(uploaded.body, (json{{"size", bytes.size()}, {"url", fake_.server().url("/files/1-2024 boss fight.png")}}));

  struct Case {
    // JSON because the receiver is passed on in the type it came in: text, number or null.
    json to;
  } cases[] = {{"u-Bea"}, {7}, {nullptr}};
  for (const auto& c : cases) {
    const auto sent = companion_->send_shot(file.string(), c.to);
    ASSERT_TRUE(sent.ok()) << sent.body;
    // The fake numbers its links by upload. The upload above was the first, so the first case gets
    // "/files/2-..."; the count is read after sending because sending uploads the file anew.
    const size_t n = fake_.uploads().size();
    // The message is built from the finished upload: its text is the file's name, and the link and
    // size go into "meta". The upload therefore has to come before the message.
    const json want{{"body", "2024 boss fight.png"},
                    {"kind", "shot"},
                    {"meta", {{"size", bytes.size()}, {"url", fake_.server().url("/files/" + std::to_string(n) + "-2024 boss fight.png")}}},
                    {"to", c.to}};
    EXPECT_EQ(sent.body, (json{{"got", want}, {"id", "m1"}})) << c.to;
  }
  // A missing "to" is sent as null.
  EXPECT_EQ(companion_->post("/shots/send", {{"path", file.string()}}).body["got"]["to"], nullptr);

  // The service's refusal is the route's error; a refused upload sends no message.
  const size_t messages = fake_.requests("/messages").size();
  // Scripted for the upload, which is the first of the two steps. With no link to send, the bridge
  // must stop there, and the count of messages stays the same.
  fake_.script_upload(413, R"({"error":"file is over 300 MB"})");
  EXPECT_EQ(companion_->send_shot(file.string(), "u-Bea").status, 400);
  EXPECT_EQ(fake_.requests("/messages").size(), messages);
}

TEST_F(BridgeFiles, AScreenshotOverTheUploadLimitIsRefusedBeforeSending) {
  const fs::path file = shot("Pack/minecraft/screenshots/huge.png");
  // Sparse: 300 MB and one byte without writing them.
  ASSERT_EQ(::truncate(file.c_str(), 300ll * 1024 * 1024 + 1), 0);
  sign_in();
  english();
  start_files();
  EXPECT_EQ(companion_->upload_shot(file.string()).error(), "The file is over 300 MB");
  EXPECT_EQ(companion_->send_shot(file.string(), "u").error(), "The file is over 300 MB");
  // The size is looked at before the transfer begins, so the service saw no upload from either
  // route.
  EXPECT_TRUE(fake_.uploads().empty());
}

// ---- the whole table ----

// Every route of the table (the world's actions aside, which world sharing
// brings) is answered by its own route once the bridge has the App's
// ports, and every other method or route by nothing.
TEST_F(BridgeFiles, EveryRouteOfTheTableIsAnsweredByItsOwnRoute) {
  sign_in();
  const fs::path good = shot("Pack/minecraft/screenshots/a.png");
  // The operations answer the least they can: it only matters that they are set, since a route
  // without its operation counts as unknown, as StatsAndMediaCommandsNeedTheirOperations shows.
  start_files([](BridgeDeps& d) {
    d.routes.record_pvp_stats = [](const Json& report) -> Result<Json> { return Json{{"got", report}}; };
    d.routes.media_control = [](const std::string&, std::optional<double>, std::stop_token) -> Status {
      return Error("nothing is playing");
    };
    d.routes.auto_clip = [](const std::string&) { return false; };
    d.routes.install_code = [](std::string) -> rt::Task<Result<std::string>> { co_return std::string("x"); };
  });
  // Most bodies lack what the route needs to succeed. The row proves that its route was found, not
  // that the action worked. A new route in the table belongs here as well.
  struct Row {
    std::string method, path;
    json body;
  } rows[] = {
      {"GET", "/state", nullptr},          {"GET", "/media", nullptr},
      {"GET", "/pets", nullptr},           {"GET", "/capes", nullptr},
      {"GET", "/skins", nullptr},          {"GET", "/party", nullptr},
      {"GET", "/friends", nullptr},        {"GET", "/announcements", nullptr},
      {"GET", "/messages/abc", nullptr},   {"GET", "/events?after=999", nullptr},
      {"GET", "/clips/mine", nullptr},     {"GET", "/clips/feed?offset=1", nullptr},
      {"GET", "/world/offline-guest?name=x", nullptr},
      {"GET", "/wardrobe", nullptr},       {"POST", "/send", {{"to", "u"}}},
      {"POST", "/open", {{"url", "x"}}},  {"POST", "/stats", {{"kills", 1}}},
      {"POST", "/emote", {{"id", "wave"}}}, {"POST", "/open-url", {{"url", "x"}}},
      {"POST", "/clip/auto", {{"reason", "kill"}}}, {"POST", "/party/warp", nullptr},
      {"POST", "/party/accept", {{"id", 1}}}, {"POST", "/party/decline", {{"id", 1}}},
      {"POST", "/party/leave", nullptr},   {"POST", "/party/invite", {{"uuid", "u"}}},
      {"POST", "/friends/request", {{"name", "Bea"}}}, {"POST", "/friends/respond", {{"uuid", "u"}}},
      {"POST", "/friends/remove", {{"uuid", "u"}}}, {"POST", "/friends/block", {{"uuid", "u"}}},
      {"POST", "/announcements", {{"body", "hi"}}}, {"POST", "/announcements/like", {{"id", 1}}},
      {"POST", "/clips/like", {{"id", 1}}}, {"POST", "/clips/open", {{"id", 1}}},
      {"POST", "/presence/server", {{"server", "a"}}}, {"POST", "/media/command", {{"command", "next"}}},
      {"POST", "/open-path", {{"path", good.string()}}}, {"POST", "/shots/copy", {{"path", "/nowhere.png"}}},
      {"POST", "/shots/send", {{"path", "/nowhere.png"}}}, {"POST", "/shots/upload", {{"path", "/nowhere.png"}}},
      {"POST", "/wardrobe/skin", {{"id", "none"}}}, {"POST", "/wardrobe/cape", {{"cape", nullptr}}},
      {"POST", "/wardrobe/skin/save", {{"png", ""}}}, {"POST", "/pack/install", {{"code", "c"}}},
  };
  for (const auto& r : rows) {
    const auto reply = r.method == "GET" ? companion_->get(r.path) : companion_->post(r.path, r.body);
    // 400 is as good as 200 here: "/open" with the url "x" is refused by its own route. The next
    // check tells that refusal from the one for a route that does not exist.
    EXPECT_TRUE(reply.status == 200 || reply.status == 400) << r.method << " " << r.path;
    EXPECT_EQ(reply.error().find("unknown endpoint"), std::string::npos) << r.method << " " << r.path << ": " << reply.body;
    // The other method of the same route matches nothing.
    const std::string other = r.method == "GET" ? "POST" : "GET";
    // The error names the path without its query, so "/events?after=999" is asked again, and
    // compared, as "/events".
    const std::string route = r.path.substr(0, r.path.find('?'));
    if (route == "/announcements") continue;  // both methods are routes
    const auto wrong = other == "GET" ? companion_->get(route) : companion_->post(route, json::object());
    EXPECT_EQ(wrong.error(), "unknown endpoint " + other + " " + route);
  }
  // Close to real routes, but not equal to one: a missing last part, an added slash, a bare front
  // part. Paths are matched whole.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/messages"}, {"GET", "/wardrobe/"}, {"POST", "/shots"}, {"POST", "/pack/install/"}}) {
    const auto reply = method == "GET" ? companion_->get(path) : companion_->post(path, json::object());
    EXPECT_EQ(reply.error(), "unknown endpoint " + method + " " + path);
  }
}

// ---- the wardrobe ----

TEST(Wardrobe, LockedCosmeticsFollowTheAchievements) {
  // The full table, cosmetic by cosmetic with the text that says how to earn it. It is also the
  // expected answer for a player who has unlocked nothing.
  const json all = {{"inferno", "Kill your first player"}, {"starfall", "Save your first clip"},
                    {"rainbow", "Have 5 instances"},       {"matrix", "Save 25 clips"},
                    {"ender", "Play 100 hours"},           {"tide", "Play 10 hours"},
                    {"heartbeat", "Add your first friend"}};
  // Only an array of texts unlocks anything: null, a bare "kill1" and an object with that key
  // leave everything locked. Inside an array, entries that are no text or are not known are
  // skipped, and the case counts, so "KILL1" unlocks nothing while "friend1" beside it does.
  struct Case {
    json achievements;
    std::set<std::string> unlocked;
  } cases[] = {
      {nullptr, {}},
      {json::array(), {}},
      {"kill1", {}},
      {json{{"kill1", true}}, {}},
      {{"kill1", "h10"}, {"inferno", "tide"}},
      {{"KILL1", 5, nullptr, "friend1"}, {"heartbeat"}},
      {{"kill1", "clip1", "inst5", "clip25", "h100", "h10", "friend1", "extra"},
       {"inferno", "starfall", "rainbow", "matrix", "ender", "tide", "heartbeat"}},
  };
  // Each expectation is the full table less the unlocked names, so a cosmetic that goes missing by
  // mistake is caught as well as one that stays.
  for (const auto& c : cases) {
    json want = all;
    for (const auto& u : c.unlocked) want.erase(u);
    EXPECT_EQ(locked_cosmetics(c.achievements), want) << c.achievements;
  }
}

TEST_F(BridgeFiles, TheWardrobeShowsWhatItCouldRead) {
  auto id = skins_->add_png(real_png(64, 64), "Mine", "slim");
  ASSERT_TRUE(id) << id.error().render();
  start_files();
  // The time of adding and the file's path cannot be known beforehand, so the expected answer
  // takes both from the library itself.
  const json library = json::parse(skins_->list_library());
  ASSERT_EQ(library.size(), 1u);
  const json skins = json::array({{{"added", library[0]["added"]},
                                   {"file", library[0]["file"]},
                                   {"id", *id},
                                   {"name", "Mine"},
                                   {"variant", "slim"}}});
  // What the wardrobe shows as locked when there is no record to read achievements from.
  const json all = locked_cosmetics(nullptr);
  // No account, not signed in.
  EXPECT_EQ(companion_->wardrobe().body, (json{{"account", nullptr}, {"cape", nullptr}, {"locked", all}, {"skins", skins}}));
  // Signed in, with a record: the cape and the achievements from it.
  sign_in();
  const auto account = active();
  ASSERT_TRUE(account);
  // The wardrobe answers just these four fields of the account.
  const json shown{{"id", account->id}, {"kind", "offline"}, {"name", "Alex"}, {"uuid", account->uuid}};
  EXPECT_EQ(companion_->wardrobe().body, (json{{"account", shown}, {"cape", nullptr}, {"locked", all}, {"skins", skins}}));
  // The achievements "kill1" and "h10" stand for "inferno" and "tide", so exactly those two leave
  // the locked table below.
  fake_.set_profile("u-Alex", {{"cape", {{"id", "c7"}, {"style", "fire"}}}, {"achievements", {"kill1", "h10"}}});
  json locked = all;
  locked.erase("inferno");
  locked.erase("tide");
  EXPECT_EQ(companion_->wardrobe().body, (json{{"account", shown},
                                               {"cape", {{"id", "c7"}, {"style", "fire"}}},
                                               {"locked", locked},
                                               {"skins", skins}}));
  // The service failing leaves the rest as it is.
  fake_.server().route("GET", std::string(testing::FakeSocial::kBase) + "/me",
                       testing::FakeResponse::json(R"({"error":"error"})", 500));
  // Without a readable record the cape is null and every cosmetic counts as locked; the account
  // and the skins come from this machine and stay.
  EXPECT_EQ(companion_->wardrobe().body, (json{{"account", shown}, {"cape", nullptr}, {"locked", all}, {"skins", skins}}));
  // The wardrobe is GET only; its changes POST only.
  EXPECT_EQ(companion_->post("/wardrobe", json::object()).error(), "unknown endpoint POST /wardrobe");
  EXPECT_EQ(companion_->get("/wardrobe/skin").error(), "unknown endpoint GET /wardrobe/skin");
}

TEST_F(BridgeFiles, WearingALibrarySkin) {
  // Two different pictures, one in each size a skin may have; the old one is 64×32. Their order of
  // adding is the order in which list_library returns them below.
  auto slim = skins_->add_png(real_png(64, 64, 10), "Slim one", "slim");
  auto classic = skins_->add_png(real_png(64, 32, 20), "Old one", "classic");
  ASSERT_TRUE(slim && classic);
  start_files();
  // Without an account, in the user's language.
  EXPECT_EQ(companion_->wear_skin(*slim).error(), "Nejdřív přidej účet (vpravo nahoře)");
  english();
  EXPECT_EQ(companion_->wear_skin(*slim).error(), "Add an account first (top right)");
  sign_in_as_account();
  // The id has the length and the characters of a real one, so it is refused because the library
  // does not hold it and not for its form. Null gets the same answer.
  EXPECT_EQ(companion_->wear_skin("0123456789abcdef0123456789abcdef").error(), "skin not in library");
  EXPECT_EQ(companion_->wear_skin(nullptr).error(), "skin not in library");
  EXPECT_TRUE(puts().empty());

  const json library = json::parse(skins_->list_library());
  struct Case {
    std::string id;
    bool slim;
    // The skin's index in the library list read above.
    size_t entry;
  } cases[] = {{*slim, true, 0}, {*classic, false, 1}};
  for (const auto& c : cases) {
    // The cached list of skins is forgotten: the next read asks the service.
    (void)companion_->get("/skins");
    // Counted after a first read has filled the cache. Wearing the skin must empty it, so exactly
    // one more request follows; with the cache still in place the number would not change.
    const size_t lists = fake_.requests("/skins").size();
    const size_t before = puts().size();
    EXPECT_EQ(companion_->wear_skin(c.id).body, (json{{"file", library[c.entry]["file"]}, {"ok", true}, {"slim", c.slim}}));
    // The picture itself went to the service.
    const auto sent = puts();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().query, c.slim ? "slim=true" : "slim=false");
    // The body is the library file byte for byte: nothing is encoded again on the way.
    EXPECT_EQ(sent.back().body, read_text(library[c.entry]["file"].get<std::string>()));
    (void)companion_->get("/skins");
    EXPECT_EQ(fake_.requests("/skins").size(), lists + 1);
    // The offline account wears the picture's own file.
    const auto a = active();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->skinUrl.ends_with(c.id + ".png")) << a->skinUrl;
    // The library writes the variant in lower case, the account in upper case.
    EXPECT_EQ(a->skinVariant, c.slim ? "SLIM" : "CLASSIC");
  }
}

TEST_F(BridgeFiles, SavingAnEditedSkin) {
  sign_in_as_account();
  start_files();
  const std::string good = real_png(64, 64, 1);
  // The first three are stored, the others refused. Sizes other than 64×64 and 64×32 are named in
  // the error. The padded picture has the right size in pixels and fails only for its 70000 extra
  // bytes. Both a text that is no PNG and an empty one end in the same message.
  struct Case {
    std::string png;  // base64 as sent
    std::optional<std::string> name, variant;
    bool apply;
    std::string error;  // empty: stored
    std::string stored_name = "", stored_variant = "";
  } cases[] = {
      {base64_encode(good), std::nullopt, std::nullopt, false, "", "Edited skin", "classic"},
      {base64_encode(real_png(64, 32, 2)), "Retro", "slim", false, "", "Retro", "slim"},
      {base64_encode(real_png(64, 64, 3)), "Worn", "classic", true, "", "Worn", "classic"},
      {base64_encode(real_png(32, 32)), std::nullopt, std::nullopt, false,
       "Skin musí mít 64×64 (nebo starý 64×32) pixelů, tenhle má 32×32"},
      {base64_encode(real_png(64, 128)), std::nullopt, std::nullopt, true,
       "Skin musí mít 64×64 (nebo starý 64×32) pixelů, tenhle má 64×128"},
      {base64_encode(real_png(64, 64, 4, 70000)), std::nullopt, std::nullopt, false, "Soubor skinu je moc velký"},
      {base64_encode("GIF89a not a png at all"), std::nullopt, std::nullopt, false, "Skin musí být PNG obrázek"},
      {"", std::nullopt, std::nullopt, false, "Skin musí být PNG obrázek"},
  };
  for (const auto& c : cases) {
    const size_t before = puts().size();
    const auto reply = companion_->save_skin(c.png, c.name, c.variant, c.apply);
    // The service gets the skin only when it was stored and `apply` was set. The 64×128 case sets
    // `apply` too, and still sends nothing, because the picture is refused first.
    EXPECT_EQ(puts().size(), before + (c.apply && c.error.empty() ? 1 : 0)) << c.png.size();
    if (!c.error.empty()) {
      EXPECT_EQ(reply.error(), c.error);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.body;
    const std::string id = reply.body.value("id", "");
    // The id is the MD5 of the decoded picture, so it depends on the content alone and not on name
    // or variant.
    EXPECT_EQ(id, skins::md5_hex(*base64_decode(c.png)));
    bool listed = false;
    for (const auto& e : json::parse(skins_->list_library())) {
      if (e["id"] != id) continue;
      listed = true;
      EXPECT_EQ(reply.body, (json{{"file", e["file"]}, {"id", id}}));
      EXPECT_EQ(e["name"], c.stored_name);
      EXPECT_EQ(e["variant"], c.stored_variant);
      EXPECT_TRUE(is_png_on_disk(e["file"].get<std::string>()));
    }
    EXPECT_TRUE(listed) << id;
  }
  // Text fields of another type take their defaults; bad base64 is the decoder's error.
  auto typed = companion_->post("/wardrobe/skin/save", {{"png", base64_encode(real_png(64, 64, 9))}, {"name", 5}, {"variant", true}});
  ASSERT_TRUE(typed.ok());
  EXPECT_FALSE(companion_->post("/wardrobe/skin/save", {{"png", "not base64!"}}).error().empty());
  // Applying without an account fails, and the picture stays in the library.
  ASSERT_TRUE(accounts_->delete_account(active()->id));
  const std::string kept = real_png(64, 64, 77);
  // The order matters: the picture is stored first and worn second, so a failure in the second
  // step does not cost the player the edited skin.
  EXPECT_EQ(companion_->save_skin(base64_encode(kept), "Kept", std::nullopt, true).error(),
            "Nejdřív přidej účet (vpravo nahoře)");
  bool stays = false;
  for (const auto& e : json::parse(skins_->list_library())) stays = stays || e["id"] == skins::md5_hex(kept);
  EXPECT_TRUE(stays);
}

TEST_F(BridgeFiles, TheCapeChangesThePlayersRecord) {
  start_files();
  EXPECT_EQ(companion_->set_cape("c1").error(), "Nejsi přihlášený do přátel");
  sign_in();
  // Achievements and bio are there to be kept: the service takes the whole record, so the bridge
  // has to read it, change the cape and send the rest back as it was.
  fake_.set_profile("u-Alex", {{"achievements", {"kill1"}}, {"bio", "hi"}, {"cape", "old"}});
  // `cape` is what the record holds afterwards. It may be a text or an object and is stored as it
  // came; a request without the field sets it to null, which takes the cape off.
  struct Case {
    json body;
    json cape;
  } cases[] = {
      {{{"cape", "c1"}}, "c1"},
      {{{"cape", {{"id", "c2"}, {"glow", true}}}}, {{"id", "c2"}, {"glow", true}}},
      {json::object(), nullptr},
  };
  for (const auto& c : cases) {
    (void)companion_->get("/capes");
    // The read before this has filled the cache, so a cape change that forgets it shows as exactly
    // one more request at the service.
    const size_t lists = fake_.requests("/capes").size();
    EXPECT_EQ(companion_->post("/wardrobe/cape", c.body).body, (json{{"ok", true}})) << c.body;
    EXPECT_EQ(fake_.profile("u-Alex"), (json{{"achievements", {"kill1"}}, {"bio", "hi"}, {"cape", c.cape}}));
    // The cached capes are forgotten.
    (void)companion_->get("/capes");
    EXPECT_EQ(fake_.requests("/capes").size(), lists + 1);
  }
  // A record that is not an object starts from an empty one.
  fake_.set_profile("u-Alex", "broken");
  EXPECT_TRUE(companion_->set_cape("c3").ok());
  // Nothing of the broken record remains; the new one holds just the cape.
  EXPECT_EQ(fake_.profile("u-Alex"), (json{{"cape", "c3"}}));
  // The service refusing the change is the route's error.
  fake_.server().route("PUT", std::string(testing::FakeSocial::kBase) + "/me",
                       testing::FakeResponse::json(R"({"error":"error"})", 500));
  // The read still works here and only the write is refused, so it is the PUT's failure that
  // reaches the companion.
  EXPECT_EQ(companion_->set_cape("c4").status, 400);
}

}  // namespace
}  // namespace zarvo::bridge
