#pragma once
// One test's world for the catalogue clients: a throw-away home, an HTTP
// client on a fake clock (retry pauses cost nothing and are counted), both
// catalogues on loopback HTTPS, and the user's language.
#include <future>
#include <optional>

#include <boost/asio/use_future.hpp>
#include <string>

#include <gtest/gtest.h>

#include "content/catalogs.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_catalogs.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::test {

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() { set_language("en"); }

  // The client this test's requests go through, on its clock.
  net::HttpClient& http() { return http_; }
  // The catalogues on that client, with the key of this home's settings, at
  // the fake's addresses.
  content::Catalogs catalogs() {
    return content::Catalogs{http_, [] { return zarvo::test::settings().snapshot()->curseforgeKey; }, cat.endpoints()};
  }

  void set_language(const std::string& lang) {
    Settings s = *zarvo::test::settings().snapshot();
    s.language = lang;
    ASSERT_TRUE(zarvo::test::settings().store(s).ok());
  }
  // The catalogues ask this home's store for the key on each request.
  void set_key(const std::string& key) {
    Settings s = *zarvo::test::settings().snapshot();
    s.curseforgeKey = key;
    ASSERT_TRUE(zarvo::test::settings().store(s).ok());
  }
  std::string log_text() const {
    auto r = read_file(home.product_config() / "launcher.log");
    return r ? *r : std::string();
  }

  FakeClock clock;
  net::HttpClient http_{clock, zarvo::test::client_options()};
  TempHome home;
  testing::FakeCatalogs cat;
};

}  // namespace zarvo::test
