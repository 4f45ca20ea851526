// The real dispatcher behind a pipe, for the page's end-to-end tests: JSON lines
// in ({"id", "name", "args", "window"}), answers and events out. At the end of
// the input it waits for every answer still owed, then stops the App. A line
// {"handOver": "<link>"} stands for a second start of the program with that
// link, as the window shell hands it over; {"focus": true|false} stands for the
// main window gaining or losing the focus; a line {"windowSetup": true} runs
// the steps the window shell runs once its window exists (the music link's
// start among them). Test-only.
//
// Tests of the program's own updates also set ZARVO_TEST_RELEASE_KEY_FILE
// (the update site's public key file), ZARVO_TEST_INSTALL_ROOT (the folder
// standing for "/" where the package databases are looked up) and
// ZARVO_TEST_PKEXEC (pkexec by absolute path).
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "commands/args_body.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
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
  // As the launcher's main does, before any thread starts: all threads share
  // two malloc arenas instead of one each (docs/architecture.md, "Memory").
  ::mallopt(M_ARENA_MAX, 2);
  auto endpoints = zarvo::Endpoints::from_env();
  if (!endpoints.ok) {
    std::fprintf(stderr, "cannot read ZARVO_ENDPOINTS_FILE\n");
    return 2;
  }
  static StdoutEvents events;
  auto services = zarvo::production_services(std::vector<std::string>(argv, argv + argc), endpoints.endpoints);
  services.events = &events;
  // The machine a test sets up for the program's own updates: the key its
  // update site signs with, the folder standing for "/" where the package
  // databases tell how this copy was installed, and pkexec.
  if (const char* key = std::getenv("ZARVO_TEST_RELEASE_KEY_FILE")) {
    auto text = zarvo::read_file(key);
    if (!text) {
      std::fprintf(stderr, "cannot read ZARVO_TEST_RELEASE_KEY_FILE\n");
      return 2;
    }
    services.updates.release_key = std::move(*text);
  }
  if (const char* root = std::getenv("ZARVO_TEST_INSTALL_ROOT")) services.updates.root = root;
  if (const char* pkexec = std::getenv("ZARVO_TEST_PKEXEC")) services.updates.pkexec = pkexec;
  zarvo::App app(std::move(services));
  // Lives past main's return: an answer may still be on its way out of a pool thread.
  static Outstanding outstanding;

  const zarvo::ShellPorts ports = app.shell_ports();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // The envelope is split without reading "args": the arguments are read
    // from their own text exactly as the window's intake reads a body.
    auto members = zarvo::split_json_object(line);
    std::optional<nlohmann::json> id_value, name_value, window_value, hand_over, focus, window_setup;
    std::string_view args_text;
    bool envelope_ok = members.ok();
    if (envelope_ok) {
      for (const auto& m : *members) {
        std::optional<nlohmann::json>* slot = m.key == "id" ? &id_value : m.key == "name" ? &name_value
                                            : m.key == "window" ? &window_value
                                            : m.key == "handOver" ? &hand_over
                                            : m.key == "focus"    ? &focus
                                            : m.key == "windowSetup" ? &window_setup : nullptr;
        if (m.key == "args") {
          envelope_ok = envelope_ok && args_text.empty();
          args_text = m.value;
          continue;
        }
        if (!slot) continue;
        auto v = zarvo::parse_json(m.value);
        envelope_ok = envelope_ok && v && !*slot;
        if (v) *slot = std::move(*v);
      }
    }
    // A test hands a launcher link over as a second start would.
    if (envelope_ok && hand_over && hand_over->is_string()) {
      ports.deep_link(hand_over->get<std::string>());
      continue;
    }
    if (envelope_ok && focus && focus->is_boolean()) {
      if (ports.main_window_focus) ports.main_window_focus(focus->get<bool>());
      continue;
    }
    if (envelope_ok && window_setup && *window_setup == true) {
      for (const auto& step : ports.setup_steps) step();
      continue;
    }
    if (!envelope_ok || !id_value || !name_value || !name_value->is_string()) {
      std::fprintf(stderr, "bad request line: %s\n", line.c_str());
      continue;
    }
    std::string id = zarvo::dump_json(*id_value);
    zarvo::Invocation inv;
    inv.name = name_value->get<std::string>();
    if (auto w = window_value; w && !w->is_null()) {
      if (!w->is_string()) {
        write_answer(id, false, zarvo::dump_json(nlohmann::json("invalid request: `window` must be a string")));
        continue;
      }
      inv.window = w->get<std::string>();
    }
    auto args = args_text == "null" ? zarvo::Result<nlohmann::json>(nlohmann::json::object())
                                    : zarvo::read_command_args(inv.name, args_text);
    if (!args) {
      write_answer(id, false, zarvo::dump_json(nlohmann::json(args.error().render())));
      continue;
    }
    inv.args = std::move(*args);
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
