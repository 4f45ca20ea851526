#include "lib/modes.hpp"

#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "app/app.hpp"
#include "compat/conflicts.hpp"
#include "compat/module.hpp"
#include "core/fs.hpp"
#include "instances/copy_settings.hpp"
#include "instances/module.hpp"
#include "instances/ports.hpp"
#include "lib/mode_job.hpp"
#include "lib/notation.hpp"
#include "lib/selftest.hpp"
#include "packs/module.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"

#include "social/social.hpp"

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

int mode_compat(App& app, const Args& a) {
  const std::string id = arg_or_empty(a, 1);
  // A log that cannot be read as text leads to the plain fix, not the repair.
  std::optional<std::string> log_text;
  if (auto path = arg_at(a, 2)) {
    auto text = read_file(fs::path(*path));
    if (text && is_valid_utf8(*text)) log_text = std::move(*text);
  }
  auto status = run_mode_job(app, "cli-compat", [&](Job& job) -> rt::Task<int> {
    job.set_task(id);
    auto index = co_await app.compat().scan(id);
    out_line("before: " + conflicts_notation(compat::find_conflicts(index)));
    // Not a conditional expression: g++ 12 destroys a temporary of co_await
    // inside one twice.
    Result<compat::CompatReport> report = Error("");
    if (log_text)
      report = co_await app.compat().repair_crash_mixins(id, *log_text, job);
    else
      report = co_await app.compat().fix(id, job);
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

// The optimiser and the modpack round trip are not built yet: their modes say
// so through their own failure line.
int mode_optimize_plan(App&, const Args&) {
  err_line("OPTIMIZE PLAN ERROR: " + tr("Optimalizace zatím není k dispozici", "Optimisation is not available yet"));
  return kModeFailed;
}
int mode_optimize(App&, const Args&) {
  err_line("OPTIMIZE ERROR: " + tr("Optimalizace zatím není k dispozici", "Optimisation is not available yet"));
  return kModeFailed;
}
int mode_modpack_test(App&, const Args&) {
  err_line("MODPACK TEST ERROR: " +
           tr("Export modpacku zatím není k dispozici", "Exporting a modpack is not available yet"));
  return kModeFailed;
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
    CliMode{"--social-test", [](App&, const Args&) { return social::run_social_self_test(); }},
};

}  // namespace

std::optional<CliMode> find_cli_mode(std::string_view arg) {
  for (const auto& m : kModes)
    if (m.name == arg) return m;
  return std::nullopt;
}

int run_cli_mode(const CliMode& mode, App& app, const std::vector<std::string>& args) { return mode.run(app, args); }

}  // namespace zarvo
