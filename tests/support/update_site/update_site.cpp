/*
 * Builds a signed release folder with shell tools and serves it from a local server. The
 * constructor makes the keys and starts the server first, because publish() hands the release
 * script both a key and the site's address. Requests read the folder afresh, so a new release
 * shows without a restart.
 */
#include "support/update_site/update_site.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarvo::testing {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& s) {
  // Inside single quotes the shell expands nothing; a quote itself closes, escapes and reopens
  // them, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool FakeUpdateSite::tools_available() {
  return std::system("command -v minisign >/dev/null 2>&1 && command -v sha256sum >/dev/null 2>&1 && "
                     "command -v python3 >/dev/null 2>&1") == 0;
}

FakeUpdateSite::FakeUpdateSite(fs::path folder) : root_(std::move(folder)) {
  fs::create_directories(root_ / "keys");
  fs::create_directories(root_ / "www/zarvo/dev");
  // -W makes keys without a password, so minisign does not stop to ask for one.
  for (const char* name : {"release", "other"})
    run("minisign -G -W -p " + quoted((root_ / "keys" / (std::string(name) + ".pub")).string()) + " -s " +
        quoted((root_ / "keys" / (std::string(name) + ".sec")).string()) + " >/dev/null");
  base_ = server_.start() + "/zarvo/";
  const fs::path www = root_ / "www";
  auto serve = [www, this](const FakeRequest& r) {
    // One path below the site's root, no way out of it.
    const std::string rel = r.path.substr(1);
    if (rel.find("..") != std::string::npos) return FakeResponse::code(404);
    // The leading slash is gone by now, since joining an absolute path would replace www:
    // /zarvo/dev/latest.json becomes www/zarvo/dev/latest.json.
    const fs::path file = www / rel;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return FakeResponse::code(404);
    FakeResponse resp = FakeResponse::ok(slurp(file));
    resp.bytes_per_second = rate_.load();
    return resp;
  };
  server_.prefix_route("GET", "/zarvo/", serve);
  server_.prefix_route("HEAD", "/zarvo/", serve);
}

std::string FakeUpdateSite::public_key() const { return slurp(root_ / "keys/release.pub"); }
std::string FakeUpdateSite::other_public_key() const { return slurp(root_ / "keys/other.pub"); }

// The constructor creates only the stable and dev folders; another channel's must exist before
// publish() writes there.
fs::path FakeUpdateSite::folder(const std::string& channel) const {
  return channel.empty() ? root_ / "www/zarvo" : root_ / "www/zarvo" / channel;
}

void FakeUpdateSite::publish(const std::string& version, const std::map<std::string, std::string>& packages,
                             const std::string& channel, const std::string& notes, bool other_key) {
  const fs::path dir = folder(channel);
  // A channel's folder is reused, so a package the new release lacks would otherwise linger from
  // the last one. Removing a missing file is no error, which covers the first release.
  for (const char* name : {"zarvo-client.deb", "zarvo-client.pkg.tar.zst", "ZarvoClient.AppImage"}) {
    fs::remove(dir / name);
    fs::remove(dir / (std::string(name) + ".minisig"));
  }
  // Each stream closes within its own statement, before the script reads the files.
  for (const auto& [name, bytes] : packages) std::ofstream(dir / name, std::ios::binary) << bytes;
  std::string cmd = quoted(ZARVO_SIGN_RELEASE) + " " + quoted(version) + " " + quoted(dir.string()) + " " +
                    quoted((root_ / "keys" / (other_key ? "other.sec" : "release.sec")).string()) + " " +
                    quoted(channel.empty() ? base_ : base_ + channel + "/");
  // Without notes the script gets one argument fewer, not an empty one. The notes file lies
  // outside www and is not served.
  if (!notes.empty()) {
    std::ofstream(root_ / "notes.txt") << notes;
    cmd += " " + quoted((root_ / "notes.txt").string());
  }
  run(cmd + " >/dev/null");
}

}  // namespace zarvo::testing
