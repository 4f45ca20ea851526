#pragma once
// The `--world-test` mode: hosts a world whose game is a local echo server,
// joins it as a guest through the social service in the same process and
// sends 200 KB there and back. Its lines are its result.
namespace zarvo {

class App;

// 0 whatever the test printed; 1 only when it could not run (no local
// listener, no connection to the joined port).
int run_world_test_mode(App& app);

}  // namespace zarvo
