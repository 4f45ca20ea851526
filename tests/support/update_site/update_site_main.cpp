// The download site of FakeUpdateSite as a process of its own, for the page's
// end-to-end tests of the update offers and the developer channel. Test-only.
//
//   zarvo-update-site <endpoints.json>
// writes the endpoints file (the update site's role here, every other role
// off this machine's reach) and prints "ready", or "skip: <why>" and ends
// when the tools that sign a release are missing. Then it takes one command
// a line on its standard input and answers "ok" (or "error: ...") after each:
//   publish <channel> <version> <kinds> [notes]
//                       signs a release of the channel ("stable" or "dev") with
//                       a package for each kind in the comma list (deb, arch,
//                       appimage) of 400,000 bytes; the notes are the rest of
//                       the line, "\n" standing for a line break
//   rate <bytes a second>   files go out at most this fast (0: at once)
// and these answer one JSON line instead of "ok":
//   ca                  the test CA's file, for ZARVO_EXTRA_CA_FILE
//   key                 the release key's public half (the key file's text)
//   package <channel> <kind>   the path of that package as published
//   requests <prefix>   paths requested below /zarvo/ starting with prefix:
//                       [{method, path}]
// It ends at the end of its input.
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/line_program.hpp"
#include "support/update_site/update_site.hpp"

using nlohmann::json;
using zarvo::testing::FakeUpdateSite;

namespace {

const std::map<std::string, std::string>& package_names() {
  static const std::map<std::string, std::string> names{
      {"deb", "zarvo-client.deb"}, {"arch", "zarvo-client.pkg.tar.zst"}, {"appimage", "ZarvoClient.AppImage"}};
  return names;
}

std::string channel_folder(const std::string& channel) {
  if (channel == "stable") return "";
  if (channel == "dev") return "dev";
  throw std::invalid_argument("the channel is stable or dev");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvo-update-site <endpoints.json>\n");
    return 2;
  }
  if (!FakeUpdateSite::tools_available()) {
    std::printf("skip: minisign, sha256sum or python3 is missing\n");
    return 0;
  }
  // The site's files and keys live in a folder of this process's own.
  char pattern[] = "/tmp/zarvo-update-site-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::fprintf(stderr, "cannot make a folder for the site\n");
    return 1;
  }
  const std::filesystem::path root = pattern;
  int code = 0;
  {
    FakeUpdateSite site(root);
    json file = zarvo::testing::endpoints_off(site.server().base_url());
    file["zarvo.updates"] = site.base();

    code = zarvo::testing::serve_lines(argv[1], file, [&](const std::string& cmd, std::istringstream& in) -> std::string {
      if (cmd == "ca") return json(zarvo::testing::FakeServer::ca_file()).dump();
      if (cmd == "key") return json(site.public_key()).dump();
      if (cmd == "package") {
        std::string channel, kind;
        in >> channel >> kind;
        auto it = package_names().find(kind);
        if (it == package_names().end()) return "error: unknown kind " + kind;
        return json((site.folder(channel_folder(channel)) / it->second).string()).dump();
      }
      if (cmd == "requests") {
        std::string prefix;
        in >> prefix;
        const std::string base = "/zarvo/";
        json seen = json::array();
        for (const auto& r : site.server().requests()) {
          if (r.path.rfind(base, 0) != 0) continue;
          const std::string path = r.path.substr(base.size());
          if (path.rfind(prefix, 0) == 0) seen.push_back({{"method", r.method}, {"path", path}});
        }
        return seen.dump();
      }
      if (cmd == "rate") {
        size_t rate = 0;
        in >> rate;
        site.throttle(rate);
        return "ok";
      }
      if (cmd == "publish") {
        std::string channel, version, kinds, notes;
        in >> channel >> version >> kinds;
        std::getline(in >> std::ws, notes);
        for (size_t at; (at = notes.find("\\n")) != std::string::npos;) notes.replace(at, 2, "\n");
        std::map<std::string, std::string> packages;
        std::istringstream list(kinds);
        for (std::string kind; std::getline(list, kind, ',');) {
          auto it = package_names().find(kind);
          if (it == package_names().end()) return "error: unknown kind " + kind;
          // Each package's bytes name it, so a test can tell which one landed.
          std::string bytes = kind + " " + version + "\n";
          while (bytes.size() < 400'000) bytes += bytes;
          bytes.resize(400'000);
          packages[it->second] = bytes;
        }
        if (packages.empty()) return "error: publish <channel> <version> <kinds> [notes]";
        site.publish(version, packages, channel_folder(channel), notes);
        return "ok";
      }
      return "error: unknown command " + cmd;
    });
    site.server().stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return code;
}
