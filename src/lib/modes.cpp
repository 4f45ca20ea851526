#include "lib/modes.hpp"
#include "lib/world_test.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "compat/conflicts.hpp"
#include "compat/module.hpp"
#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "content/tracked.hpp"
#include "core/json.hpp"
#include "core/fs.hpp"
#include "instances/copy_settings.hpp"
#include "instances/module.hpp"
#include "instances/ports.hpp"
#include "lib/mode_job.hpp"
#include "lib/notation.hpp"
#include "lib/selftest.hpp"
#include "packs/module.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"
#include "world/world.hpp"

namespace zarvo {

namespace {

using Args = std::vector<std::string>;

// Element i of the mode's arguments (0 is the mode), or none.
std::optional<std::string> arg_at(const Args& a, size_t i) {
  if (i < a.size()) return a[i];
  return std::nullopt;
}
std::string arg_or_empty(const Args& a, size_t i) { return arg_at(a, i).value_or(""); }

std::string conflicts_notation(const std::vector<compat::Conflict>& conflicts) {
  std::vector<NotationRecord> records;
  records.reserve(conflicts.size());
  for (const auto& c : conflicts)
    records.push_back({"Conflict", {{"declarer", c.declarer}, {"target", c.target}, {"kind", c.kind}, {"text", c.text}}});
  return record_list_notation(records);
}

// A failure that escaped a routine as an exception, printed as the mode's own.
int failed_on_stdout(std::string_view prefix, const Error& e) {
  out_line(std::string(prefix) + error_notation(e));
  return kModeFailed;
}

// A game log named on the command line is read whole: no more than this.
constexpr uint64_t kCompatLogCap = uint64_t{64} << 20;

int mode_compat(App& app, const Args& a) {
  const std::string id = arg_or_empty(a, 1);
  // A log that cannot be read as text (or is not there) leads to the plain
  // fix, not the repair. One that is no regular file (a device, a FIFO that
  // would block forever) or too large to be a game's log fails the mode.
  std::optional<std::string> log_text;
  if (auto path = arg_at(a, 2)) {
    auto text = read_regular_file(fs::path(*path), kCompatLogCap);
    if (!text && text.error().sys.value() != ENOENT)
      return failed_on_stdout("error: ", std::move(text).error().context(utf8_lossy(*path)));
    if (text && is_valid_utf8(*text)) log_text = std::move(*text);
  }
  auto status = run_mode_job(app, "cli-compat", [&](Job& job) -> rt::Task<int> {
    job.set_task(id);
    auto index = co_await app.compat().scan(id);
    out_line("before: " + conflicts_notation(compat::find_conflicts(index)));
    // Not a conditional expression: g++ 12 destroys a temporary of co_await
    // inside one twice.
    // Undoable as the page's repair is: a snapshot first.
    Result<compat::CompatReport> report = Error("");
    report = co_await app.compat().fix_undoable(id, log_text, job);
    if (!report) co_return failed_on_stdout("error: ", report.error());
    out_line("fixed: " + list_notation(report->fixed));
    out_line("remaining: " + conflicts_notation(report->remaining));
    co_return kModeOk;
  });
  return status ? *status : failed_on_stdout("error: ", status.error());
}

int mode_import(App& app, const Args& a) {
  const std::string path = arg_or_empty(a, 1);
  auto status = run_mode_job(app, "cli-import", [&](Job& job) -> rt::Task<int> {
    std::string made;
    auto imported = co_await app.packs().import_archive(fs::path(path), packs::foreground_hooks(job), &made);
    if (!imported) co_return failed_on_stdout("error: ", imported.error());
    const auto& i = imported->instance;
    out_line(fmt::format("imported: {} ({} {} {})", i.id, i.mcVersion, i.loader, i.loaderVersion));
    co_return kModeOk;
  });
  return status ? *status : failed_on_stdout("error: ", status.error());
}

int mode_install(App& app, const Args& a) {
  if (a.size() < 4) {
    err_line("usage: --install <instance id> <modrinth|curseforge> <project id>");
    return kModeUsage;
  }
  auto status = run_mode_job(app, "cli-install", [&](Job& job) -> rt::Task<int> {
    job.set_task(a[1]);
    auto report = co_await app.installer()->install_projects(a[1], a[2], a[3], instances::ContentKind::Mod,
                                                             std::nullopt, job);
    if (!report) co_return failed_on_stdout("error: ", report.error());
    out_line("installed: " + list_notation(report->installed));
    out_line("manual: " + pair_list_notation(report->manual));
    out_line("skipped: " + list_notation(report->skipped));
    co_return kModeOk;
  });
  return status ? *status : failed_on_stdout("error: ", status.error());
}

// Runs on the calling thread: the copy is one blocking routine.
int mode_copy_settings(App& app, const Args& a) {
  std::vector<std::string> parts;
  if (auto list = arg_at(a, 3)) {
    size_t start = 0;
    for (;;) {
      const size_t comma = list->find(',', start);
      parts.push_back(list->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto copied = instances::copy_instance_settings(app.instances().store(), app.instances().running(),
                                                  arg_or_empty(a, 1), arg_or_empty(a, 2), parts);
  if (!copied) return failed_on_stdout("copy failed: ", copied.error());
  out_line(fmt::format("copied {} files", *copied));
  return kModeOk;
}

// A command through the App's dispatcher, as the page sends it: its JSON
// answer, or its failure text (which the command boundary has logged).
Result<std::string> call_command(App& app, std::string name, Json args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = promise->get_future();
  Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  inv.responder = Responder([promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
  app.dispatcher().dispatch(std::move(inv));
  auto [ok, json] = answered.get();
  if (ok) return json;
  // A failure is the error text encoded as a JSON string.
  auto text = parse_json(json);
  if (text && text->is_string()) return Error(text->get<std::string>());
  return Error(json);
}

// The answer as indented JSON, keys in the order the module wrote them.
std::string indented(const std::string& raw) {
  return nlohmann::ordered_json::parse(raw, nullptr, false).dump(2, ' ', false,
                                                                 nlohmann::ordered_json::error_handler_t::replace);
}

int mode_optimize_plan(App& app, const Args& a) {
  auto plan = call_command(app, "optimize_plan", Json{{"instance", arg_or_empty(a, 1)}});
  if (!plan) {
    err_line("OPTIMIZE PLAN ERROR: " + error_notation(plan.error()));
    return kModeFailed;
  }
  out_line(indented(*plan));
  return kModeOk;
}

// --optimize-apply: the plan, then every change of it in plan order;
// --optimize-undo: the backup put back.
int mode_optimize(App& app, const Args& a) {
  const std::string id = arg_or_empty(a, 1);
  auto fail = [](const Error& e) {
    err_line("OPTIMIZE ERROR: " + error_notation(e));
    return kModeFailed;
  };
  if (a[0] == "--optimize-undo") {
    auto undone = call_command(app, "optimize_undo", Json{{"instance", id}});
    if (!undone) return fail(undone.error());
    out_line("undone");
    return kModeOk;
  }
  auto plan = call_command(app, "optimize_plan", Json{{"instance", id}});
  if (!plan) return fail(plan.error());
  Json ids = Json::array();
  auto parsed = parse_json(*plan);
  if (parsed && parsed->contains("changes"))
    for (const Json& change : (*parsed)["changes"]) ids.push_back(change.value("id", ""));
  auto result = call_command(app, "optimize_apply", Json{{"instance", id}, {"ids", std::move(ids)}});
  if (!result) return fail(result.error());
  out_line(indented(*result));
  return kModeOk;
}

// The modpack round trip: a catalogue install, an export of it and the
// re-import of that export, each timed. What was made stays when a step fails.
int mode_modpack_test(App& app, const Args& a) {
  const std::string slug = a.size() > 1 ? a[1] : std::string("fabulously-optimized");
  auto fail = [](const Error& e) {
    err_line("MODPACK TEST ERROR: " + error_notation(e));
    return kModeFailed;
  };
  auto id_of = [](const std::string& raw) -> Result<std::string> {
    auto v = parse_json(raw);
    if (!v || !v->is_object() || !v->contains("id") || !(*v)["id"].is_string()) return Error("no instance in the answer");
    return (*v)["id"].get<std::string>();
  };
  content::TrackedStore tracked(app.instances().store());
  using Clock = std::chrono::steady_clock;

  auto started = Clock::now();
  auto installed = call_command(app, "install_modpack", Json{{"source", "modrinth"}, {"project", slug}, {"version", nullptr}});
  if (!installed) return fail(installed.error());
  auto a_id = id_of(*installed);
  if (!a_id) return fail(a_id.error());
  out_line(fmt::format("install {}: {}, {} tracked files", slug, duration_notation(Clock::now() - started),
                       tracked.load(*a_id).size()));

  const fs::path zip = app.instances().store().data_root() / "cache" / "modpack-test.zip";
  std::error_code ec;
  // A zip an earlier run left: the export replaces no existing file in the
  // data folder.
  fs::remove(zip, ec);
  started = Clock::now();
  auto exported = call_command(app, "export_pack", Json{{"instance", *a_id}, {"dest", path_to_utf8(zip)}});
  if (!exported) return fail(exported.error());
  const auto size = fs::file_size(zip, ec);
  if (ec) return fail(os_error(FileAction::read, zip, ec));
  out_line(fmt::format("export: {}, {} KB", duration_notation(Clock::now() - started), size / 1024));

  started = Clock::now();
  auto imported = call_command(app, "import_pack", Json{{"path", path_to_utf8(zip)}});
  if (!imported) return fail(imported.error());
  auto b_id = id_of(*imported);
  if (!b_id) return fail(b_id.error());
  out_line(fmt::format("re-import: {}, {} tracked files", duration_notation(Clock::now() - started),
                       tracked.load(*b_id).size()));

  fs::remove(zip, ec);
  for (const std::string& id : {*a_id, *b_id})
    if (auto removed = call_command(app, "delete_instance", Json{{"id", id}}); !removed) return fail(removed.error());
  out_line("MODPACK TEST OK");
  return kModeOk;
}

constexpr std::array kModes{
    CliMode{"--compat", &mode_compat},
    CliMode{"--import", &mode_import},
    CliMode{"--install", &mode_install},
    CliMode{"--copy-settings", &mode_copy_settings},
    CliMode{"--optimize-plan", &mode_optimize_plan},
    CliMode{"--optimize-apply", &mode_optimize},
    CliMode{"--optimize-undo", &mode_optimize},
    CliMode{"--modpack-test", &mode_modpack_test},
    CliMode{"--selftest", &run_selftest_mode},
    CliMode{"--social-test", [](App& app, const Args&) { return social::run_social_self_test(app.endpoints()); }},
    CliMode{"--p2p-selftest", [](App& app, const Args&) { return world::run_p2p_selftest(app.world()); }},
    CliMode{"--world-test", [](App& app, const Args&) { return run_world_test_mode(app); }},
};

}  // namespace

std::optional<CliMode> find_cli_mode(std::string_view arg) {
  for (const auto& m : kModes)
    if (m.name == arg) return m;
  return std::nullopt;
}

int run_cli_mode(const CliMode& mode, App& app, const std::vector<std::string>& args) { return mode.run(app, args); }

}  // namespace zarvo
