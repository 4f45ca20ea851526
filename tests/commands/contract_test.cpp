#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <set>

#include "commands/contract.hpp"
#include "commands/dispatcher.hpp"
#include "contract/arguments.hpp"
#include "contract/event_names.hpp"
#include "contract/records.hpp"
#include "core/endpoints.hpp"
#include "app/app.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace {

constexpr CommandInfo kTable[] = {
    {"get_settings", 1, Mode::Inline, true},
    {"download_list", 3, Mode::Sync, true},
    {"kill_game", 6, Mode::Inline, false},
};

std::vector<std::string> check(std::vector<std::string_view> registered) { return check_contract(kTable, registered); }

bool mentions(const std::vector<std::string>& faults, std::string_view name, std::string_view what) {
  return std::any_of(faults.begin(), faults.end(), [&](const std::string& f) {
    return f.rfind(std::string(name) + ":", 0) == 0 && f.find(what) != std::string::npos;
  });
}

// Every address a closed loopback port: a body that runs when it should not
// (the fault the argument check looks for) reaches no real service.
Endpoints closed_ports() {
  Endpoints e;
  for (const auto& [role, url] : Endpoints::defaults())
    e.set(role, "http://127.0.0.1:1/" + role + (url.ends_with('/') ? "/" : ""));
  return e;
}

// The program's App with every module's commands bound; stopping leaves the
// pools running for the rest of the test program.
App& program() {
  static App* app = [] {
    // Settings of a folder of its own: the modules are only built, never used.
    char folder[] = "/tmp/zarvo-contract-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    AppServices s;
    s.settings = new SettingsStore(std::filesystem::path(folder) / "settings.json");
    s.process_args = {"/usr/bin/zarvo-client"};
    s.endpoints = closed_ports();
    s.http = std::make_shared<net::HttpClient>();
    s.stop_http = [] {};
    s.stop_pools = [](bool) {};
    return new App(std::move(s));
  }();
  return *app;
}

}  // namespace

TEST(ContractCheck, AgreesWhenExactlyTheBuiltRowsHaveHandlers) {
  EXPECT_EQ(check({"download_list", "get_settings"}), std::vector<std::string>{});
}

TEST(ContractCheck, NamesEachDisagreement) {
  struct Case {
    const char* what;
    std::vector<std::string_view> registered;
    std::string_view command;
    std::string_view text;
  };
  const Case cases[] = {
      {"built row without a handler", {"get_settings"}, "download_list", "no handler is registered"},
      {"handler on a row not marked built", {"get_settings", "download_list", "kill_game"}, "kill_game", "does not mark it built"},
      {"handler without a row", {"get_settings", "download_list", "get_setting"}, "get_setting", "not in the contract"},
      {"handler registered twice", {"get_settings", "download_list", "get_settings"}, "get_settings", "registered twice"},
  };
  for (const Case& c : cases) {
    auto faults = check(c.registered);
    EXPECT_EQ(faults.size(), 1u) << c.what;
    EXPECT_TRUE(mentions(faults, c.command, c.text)) << c.what << ": " << (faults.empty() ? "" : faults[0]);
  }
  // Every fault is reported, not only the first.
  EXPECT_EQ(check({"kill_game", "nope_nope"}).size(), 4u);
}

TEST(ContractTable, EventNamesAreConstants) {
  static_assert(event::kProgress == "progress");
  static_assert(event::kInstancesChanged == "instances-changed");
  std::set<std::string_view> names(event::kAll.begin(), event::kAll.end());
  EXPECT_EQ(names.size(), event::kAll.size());
  EXPECT_TRUE(names.count("downloads"));
  EXPECT_TRUE(names.count("game-exit"));
}

// The program's own registrations: every built row has its handler and no
// handler lies outside the contract.
TEST(ContractCheck, TheProgramRegistersExactlyTheBuiltCommands) {
  test::TempHome home;
  auto faults = check_contract(program().dispatcher());
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
  EXPECT_FALSE(program().dispatcher().registered().empty());
}

// The back end reads exactly the keys the page sends. Every argument of every
// built command is tried alone, the others holding good values: left out when
// the contract requires it, of the wrong type, null where the contract does not
// admit null, with a NUL byte where it names a file. Each must fail with the
// argument error naming that key and that command, before the body runs. A
// handler that decodes another command's arguments, or a required key nobody
// decodes, fails here.
TEST(ContractCheck, BuiltCommandsDecodeEveryArgumentOfTheContract) {
  test::TempHome home;
  // A body that runs all the same (the fault this looks for) reaches no real
  // service: the program's every address is a closed loopback port.
  auto good = [](std::string_view kind) -> Json {
    if (kind == "text" || kind == "path") return "x";
    if (kind == "bool") return true;
    if (kind == "integer") return 0;
    if (kind == "number") return 0.5;
    if (kind == "bytes" || kind == "list") return Json::array();
    if (kind == "record") return Json::object();
    return nullptr;  // json: any value
  };
  // A value of another JSON type than the kind takes; none for "json".
  auto wrong = [](std::string_view kind) -> std::optional<Json> {
    if (kind == "json") return std::nullopt;
    if (kind == "text" || kind == "path" || kind == "record") return 5;
    return "x";
  };
  std::map<std::string_view, std::vector<const contract::ArgumentInfo*>> by_command;
  for (const auto& a : contract::kArguments) by_command[a.command].push_back(&a);

  struct Probe {
    std::string what;
    Json args;
    std::string expect;
    bool whole;  // else the answer begins with expect
  };
  int checked = 0;
  for (const CommandInfo& row : command_table()) {
    if (!row.built || row.args.empty()) continue;
    const auto& args = by_command[row.name];
    ASSERT_FALSE(args.empty()) << row.name << " has arguments in the table but none in the argument list";
    Json all = Json::object();
    for (const auto* a : args) all[std::string(a->key)] = good(a->kind);
    std::vector<Probe> probes;
    for (const auto* a : args) {
      const std::string key(a->key);
      const std::string head = fmt::format("invalid args `{}` for command `{}`: ", key, row.name);
      auto with = [&](Json value) {
        Json changed = all;
        changed[key] = std::move(value);
        return changed;
      };
      if (!a->may_be_left_out) {
        Json without = all;
        without.erase(key);
        probes.push_back(
            {key + " left out", without, head + fmt::format("command {} missing required key {}", row.name, key), true});
      }
      if (auto bad = wrong(a->kind)) probes.push_back({key + " of the wrong type", with(*bad), head + "invalid type: ", false});
      if (!a->admits_null && a->kind != "json")
        probes.push_back({key + " null", with(nullptr), head + "invalid type: null, ", false});
      if (a->kind == "path")
        probes.push_back({key + " with a NUL", with(std::string("a\0b", 3)),
                          head + "invalid value: a path with a NUL character, expected a path", true});
    }
    for (const Probe& p : probes) {
      auto answer = test::call(program().dispatcher(), std::string(row.name), p.args);
      EXPECT_FALSE(answer.ok) << row.name << ", " << p.what;
      if (p.whole)
        EXPECT_EQ(answer.text(), p.expect) << row.name << ", " << p.what;
      else
        EXPECT_TRUE(answer.text().starts_with(p.expect)) << row.name << ", " << p.what << ": " << answer.text();
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// What built commands answer has the keys of the contract's record: the page's
// types are only as true as this.
TEST(ContractCheck, BuiltAnswersHaveTheirRecordsKeys) {
  test::TempHome home;
  auto record = [](std::string_view name) -> const contract::RecordInfo& {
    for (const auto& r : contract::kRecords)
      if (r.name == name) return r;
    throw std::logic_error("no record " + std::string(name));
  };
  struct Case {
    const char* command;
    const char* record;
  };
  for (const Case& c : {Case{"get_settings", "Settings"}, Case{"system_info", "SystemInfo"}}) {
    auto answer = test::call(program().dispatcher(), c.command);
    ASSERT_TRUE(answer.ok) << c.command << ": " << answer.text();
    ASSERT_TRUE(answer.value.is_object()) << c.command;
    const auto& r = record(c.record);
    std::set<std::string> required, allowed;
    std::string_view rest = r.fields;
    while (!rest.empty()) {
      std::string_view f = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), f.size() + 1));
      bool optional = f.ends_with('?');
      if (optional) f.remove_suffix(1);
      allowed.emplace(f);
      if (!optional) required.emplace(f);
    }
    std::set<std::string> got;
    for (const auto& [k, v] : answer.value.items()) got.insert(k);
    for (const auto& k : required) EXPECT_TRUE(got.count(k)) << c.command << " lacks " << k;
    if (!r.open) {
      for (const auto& k : got) EXPECT_TRUE(allowed.count(k)) << c.command << " answers " << k << ", not in " << c.record;
    }
  }
}
