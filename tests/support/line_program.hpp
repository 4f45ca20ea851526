#pragma once
// The frame of a fake service run as a process of its own, for the page's
// end-to-end tests: an endpoints file whose every role points at the fake (so
// nothing can leave the machine), a "ready" line, then one command a line on
// standard input, each answered by one line, until the input ends.
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/fs.hpp"

namespace zarvo::testing {

// Every role of the endpoints table at base + "/off/<role>": roles the fake
// does not serve answer 404 there instead of reaching the real service.
inline nlohmann::json endpoints_off(const std::string& base) {
  nlohmann::json file = nlohmann::json::object();
  for (const auto& [role, url] : Endpoints::defaults()) {
    const bool slash = !url.empty() && url.back() == '/';
    file[role] = base + "/off/" + role + (slash ? "/" : "");
  }
  return file;
}

// One command a line on standard input, each answered by one line, until the
// input ends (after the program printed its first line).
inline int serve_command_lines(const std::function<std::string(const std::string& cmd, std::istringstream& args)>& handle) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    std::string reply;
    try {
      reply = handle(cmd, in);
    } catch (const std::exception& e) {
      reply = std::string("error: ") + e.what();
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// Writes the endpoints file, prints "ready" and answers each command line with
// what handle returns (an exception becomes "error: <what>"). Returns the
// program's exit code: 1 when the endpoints file cannot be written.
inline int serve_lines(const char* endpoints_path, const nlohmann::json& endpoints,
                       const std::function<std::string(const std::string& cmd, std::istringstream& args)>& handle) {
  if (auto w = write_file_atomic(endpoints_path, endpoints.dump(2), 0600); !w) {
    std::fprintf(stderr, "cannot write %s\n", endpoints_path);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return serve_command_lines(handle);
}

}  // namespace zarvo::testing
