/*
 * Checks how an error collects layers of context and how ZV_TRY hands on either a value or a
 * failure. half and quarter give the propagation test two nested calls that can fail at different
 * depths.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

using zarvo::Error;
using zarvo::Result;

TEST(ErrorChain, RendersOutermostFirstWithOneSeparatorPerLayer) {
  struct Case {
    std::vector<std::string> layers;  // innermost first, as code adds context
    std::string expected;
  } cases[] = {
      {{"HTTP 404 Not Found"}, "HTTP 404 Not Found"},
      {{"HTTP 404 Not Found", "download https://x/y.jar"}, "download https://x/y.jar: HTTP 404 Not Found"},
      {{"No such file or directory", "read /a/b.json", "load instance"},
       "load instance: read /a/b.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    Error e(c.layers.front());
    // Layer 0 already went to the constructor, so the loop starts at 1. A case with one layer adds
    // no context and must render without a separator.
    for (size_t i = 1; i < c.layers.size(); ++i) e.add_context(c.layers[i]);
    EXPECT_EQ(e.render(), c.expected);
    EXPECT_EQ(e.root(), c.layers.front());
    EXPECT_EQ(e.message(), c.layers.back());
  }
}

Result<int> half(int n) {
  if (n % 2) return Error("odd");
  return n / 2;
}

Result<int> quarter(int n) {
  int h = ZV_TRY(half(n));
  return ZV_TRY(half(h));
}

TEST(ErrorChain, TryPropagatesFailureAndYieldsValue) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3 and half(3) is odd, so this failure comes out of the second ZV_TRY in quarter.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "odd");
  auto ctx = quarter(6).context("quarter 6");
  EXPECT_EQ(ctx.error().render(), "quarter 6: odd");
}

TEST(ErrorChain, SystemErrorsKeepTheirCode) {
  auto e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.sys, std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.render(), "No such file or directory");
}
