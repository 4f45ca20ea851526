#pragma once
// The catalogues as the running test's modules reach them: the program's
// client, the CurseForge key of the current test home's settings, asked on
// each request (a test sets the key in its own store), and the test's own
// addresses (its fake catalogues' endpoints()).
#include "content/catalogs.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::test {

inline content::Catalogs catalogs(Endpoints endpoints) {
  return content::Catalogs{http(), [] { return settings().snapshot()->curseforgeKey; }, std::move(endpoints)};
}

}  // namespace zarvo::test
