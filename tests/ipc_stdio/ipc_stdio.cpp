// The real dispatcher behind a pipe, for the page's end-to-end tests: JSON lines
// in ({"id", "name", "args"}), answers and events out. Test-only.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/builtin.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/json.hpp"
#include "lib/startup.hpp"

namespace {

std::mutex g_out;

void write_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutEvents : public zarvo::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    write_line("{\"event\":" + zarvo::dump_json(std::string(event)) + ",\"payload\":" + payload + "}");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!zarvo::load_endpoint_overrides_from_env()) {
    std::fprintf(stderr, "cannot read ZARVO_ENDPOINTS_FILE\n");
    return 2;
  }
  zarvo::set_process_args(std::vector<std::string>(argv, argv + argc));
  zarvo::register_all_commands();
  static StdoutEvents events;
  zarvo::set_app_handle(&events);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto msg = zarvo::parse_json(line);
    if (!msg || !msg->is_object() || !msg->contains("id") || !(*msg)["name"].is_string()) {
      std::fprintf(stderr, "bad request line: %s\n", line.c_str());
      continue;
    }
    zarvo::Invocation inv;
    inv.name = (*msg)["name"].get<std::string>();
    inv.args = msg->value("args", nlohmann::json::object());
    if (inv.args.is_null()) inv.args = nlohmann::json::object();
    inv.window = msg->value("window", std::string("main"));
    std::string id = zarvo::dump_json((*msg)["id"]);
    inv.responder = zarvo::Responder([id](bool ok, std::string json) {
      write_line("{\"id\":" + id + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" + json + "}");
    });
    zarvo::dispatch(std::move(inv));
  }
  return 0;
}
