// The real dispatcher behind a pipe, for the page's end-to-end tests: JSON lines
// in ({"id", "name", "args", "window"}), answers and events out. At the end of
// the input it waits for every answer still owed, then stops the App. Test-only.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/json.hpp"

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

// Answers still owed; main waits for none before it ends.
struct Outstanding {
  std::mutex mutex;
  std::condition_variable none;
  size_t count = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    std::lock_guard lock(mutex);
    if (--count == 0) none.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return none.wait_for(lock, limit, [&] { return count == 0; });
  }
};

void write_answer(const std::string& id, bool ok, const std::string& json) {
  write_line("{\"id\":" + id + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" + json + "}");
}

}  // namespace

int main(int argc, char** argv) {
  if (!zarvo::load_endpoint_overrides_from_env()) {
    std::fprintf(stderr, "cannot read ZARVO_ENDPOINTS_FILE\n");
    return 2;
  }
  static StdoutEvents events;
  auto services = zarvo::production_services(std::vector<std::string>(argv, argv + argc));
  services.events = &events;
  zarvo::App app(std::move(services));
  // Lives past main's return: an answer may still be on its way out of a pool thread.
  static Outstanding outstanding;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto msg = zarvo::parse_json(line);
    if (!msg || !msg->is_object() || !msg->contains("id") || !(*msg)["name"].is_string()) {
      std::fprintf(stderr, "bad request line: %s\n", line.c_str());
      continue;
    }
    std::string id = zarvo::dump_json((*msg)["id"]);
    zarvo::Invocation inv;
    inv.name = (*msg)["name"].get<std::string>();
    inv.args = msg->value("args", nlohmann::json::object());
    if (inv.args.is_null()) inv.args = nlohmann::json::object();
    if (auto w = msg->find("window"); w != msg->end() && !w->is_null()) {
      if (!w->is_string()) {
        write_answer(id, false, zarvo::dump_json(nlohmann::json("invalid request: `window` must be a string")));
        continue;
      }
      inv.window = w->get<std::string>();
    }
    outstanding.add();
    inv.responder = zarvo::Responder([id](bool ok, std::string json) {
      write_answer(id, ok, json);
      outstanding.done();
    });
    app.dispatcher().dispatch(std::move(inv));
  }
  int status = 0;
  if (!outstanding.wait(std::chrono::seconds(120))) {
    std::fprintf(stderr, "answers still owed at the end of the input\n");
    status = 1;
  }
  app.stop();
  return status;
}
