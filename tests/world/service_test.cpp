// The world-sharing service as the App builds it: its endpoints run on the
// service's own network thread, and stopping the service ends the tasks on
// that thread before the thread itself.
#include <gtest/gtest.h>

#include "support/fake_stun.hpp"
#include "world/world.hpp"

namespace zarvo::world {
namespace {

TEST(WorldService, RunsTheSelfTestOnItsNetworkThreadAndStops) {
  test::FakeStun stun;
  auto world = std::make_unique<WorldSharing>(
      WorldDeps{{"127.0.0.1:" + std::to_string(stun.port())}, "127.0.0.1:9"});
  ASSERT_TRUE(world->p2p().net) << "no network thread";
  // Host and guest both on that thread: the 100 kB round trip and the
  // refused certificate.
  EXPECT_EQ(run_p2p_selftest(*world), 0);
  // Stopped with the host's endpoints still waiting for their guests' time
  // limit: the tasks end first, then the thread, then the service goes.
  world->stop(std::chrono::seconds(10));
  EXPECT_EQ(world->scope().running(), 0u);
  world.reset();
}

}  // namespace
}  // namespace zarvo::world
