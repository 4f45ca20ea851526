#pragma once
// The maker's download site on loopback HTTPS, holding what a real release
// publishes and nothing more: the packages, SHA256SUMS, the minisign
// signatures and the feeds, all written by packaging/sign-release.sh with
// Debian's minisign and a key made for the test. Every file under /zarvo/ is
// served as it lies in the site's folder (GET and HEAD); anything else is 404.
//
//   FakeUpdateSite site(home.root() / "site");
//   site.publish("1.4.0", {{"zarvo-client.deb", "deb bytes"}});      // latest.json
//   site.publish("1.3.0-dev.5", {{"ZarvoClient.AppImage", "..."}}, "dev");  // dev/latest.json
//   site.base();        // "https://127.0.0.1:<port>/zarvo/"
//   site.public_key();  // the key file's text, for the updater's release key
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "support/fake_server/fake_server.hpp"

namespace zarvo::testing {

class FakeUpdateSite {
 public:
  // folder: the test's own; the site's files and keys live under it.
  explicit FakeUpdateSite(std::filesystem::path folder);

  // Whether minisign, sha256sum and python3 are there to build a site.
  static bool tools_available();

  std::string base() const { return base_; }
  std::string public_key() const;
  // A second key pair nobody publishes with, to sign something wrongly.
  std::string other_public_key() const;
  // The site's folder of a channel ("" stable, "dev").
  std::filesystem::path folder(const std::string& channel = "") const;
  FakeServer& server() { return server_; }
  // Files go out at most this many bytes a second from now on (0: at once),
  // as over a slow line.
  void throttle(size_t bytes_per_second) { rate_.store(bytes_per_second); }

  // Writes the packages (file name -> bytes) into the channel's folder and
  // runs the release script over them with this site's key (or the other
  // key), signing them for `version`.
  void publish(const std::string& version, const std::map<std::string, std::string>& packages,
               const std::string& channel = "", const std::string& notes = "", bool other_key = false);

 private:
  std::filesystem::path root_;
  // Before the server, whose routes read it until it stops.
  std::atomic<size_t> rate_{0};
  FakeServer server_{FakeServer::Options{.tls = true}};
  std::string base_;
};

}  // namespace zarvo::testing
