#pragma once
// The catalogues as the running test's modules reach them: the program's
// client and the CurseForge key of the current test home's settings, asked on
// each request (a test sets the key in its own store).
#include "content/catalogs.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::test {

inline content::Catalogs catalogs() {
  return content::Catalogs{http(), [] { return settings().snapshot()->curseforgeKey; }};
}

}  // namespace zarvo::test
