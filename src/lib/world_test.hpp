#pragma once
// The `--world-test` mode: hosts a world whose game is a local echo server,
// joins it as a guest through the social service in the same process and
// sends 200 KB there and back. Its lines are its result.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/task.hpp"

namespace zarvo {

class App;

// The payload written whole to sock while the same number of bytes is read
// back within `limit`: empty when the same bytes came back, else what went
// wrong (bytes that differ, an early end, a read error, the limit).
rt::Task<std::string> world_test_read_back(boost::asio::ip::tcp::socket& sock, const std::vector<uint8_t>& payload,
                                           std::chrono::milliseconds limit);

// 0 whatever the test printed; 1 only when it could not run (no local
// listener, no connection to the joined port).
int run_world_test_mode(App& app);

}  // namespace zarvo
