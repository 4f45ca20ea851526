// Veltrama's local interface as a process of its own, for the page's
// end-to-end tests: the socket and discovery file under the runtime folder
// given (the dispatcher's XDG_RUNTIME_DIR). Test-only.
//
//   zarvo-fake-veltrama <runtime-dir>
// prints "ready" once it listens, then takes one command a line on its
// standard input and answers "ok" (or "error: ...") after each:
//   hello <json>                the hello's result from now on (scopes, signedIn, appVersion)
//   reply <method> <json>       what the method is answered with from now on
//   refuse <method> <json>      the method is answered with this error object
//   push <json>                 one notification to every linked connection
// and these answer one JSON line instead of "ok":
//   requests <method>   the requests received with this method, parsed
//   links               connections that sent a hello and are still open
// It ends at the end of its input.
#include <cstdio>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_veltrama.hpp"
#include "support/line_program.hpp"

using nlohmann::json;
using zarvo::test::FakeVeltrama;

namespace {

json veltrama_json_of(std::istringstream& in, const std::string& what) {
  std::string text;
  std::getline(in >> std::ws, text);
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw std::invalid_argument(what + " <json>");
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvo-fake-veltrama <runtime-dir>\n");
    return 2;
  }
  FakeVeltrama veltrama(argv[1]);
  if (!veltrama.ok()) {
    std::printf("error: cannot listen under %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return zarvo::testing::serve_command_lines([&](const std::string& cmd, std::istringstream& in) -> std::string {
    if (cmd == "hello") {
      veltrama.hello_result(veltrama_json_of(in, "hello"));
    } else if (cmd == "reply" || cmd == "refuse") {
      std::string method;
      in >> method;
      FakeVeltrama::Reply r;
      r.kind = cmd == "reply" ? FakeVeltrama::Reply::Kind::result : FakeVeltrama::Reply::Kind::error;
      r.value = veltrama_json_of(in, cmd + " " + method);
      veltrama.reply(method, r);
    } else if (cmd == "push") {
      json message = veltrama_json_of(in, "push");
      message["jsonrpc"] = "2.0";
      veltrama.push(message);
    } else if (cmd == "requests") {
      std::string method;
      in >> method;
      return json(veltrama.requests(method)).dump();
    } else if (cmd == "links") {
      return json(veltrama.links_open()).dump();
    } else {
      return "error: unknown command " + cmd;
    }
    return "ok";
  });
}
