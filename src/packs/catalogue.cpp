#include "packs/catalogue.hpp"

#include <algorithm>
#include <cctype>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "content/modpack_resolve.hpp"
#include "contract/args/modpacks.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/module.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "packs/read_helpers.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

using detail::kTarget;

std::string safe_archive_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (len == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_')) out += static_cast<char>(c);
    else out += '_';
    i += std::min(len, name.size() - i);
  }
  size_t dots = out.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : out.substr(dots);
}

rt::Task<Result<Imported>> install_modpack_from_source(PacksModule& packs, std::string source, std::string project,
                                                       std::optional<std::string> version, ImportHooks hooks,
                                                       std::string* made) {
  auto resolving = content::resolve_modpack_download(packs.http(), std::move(source), std::move(project), std::move(version));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  std::string name = safe_archive_name(resolved->file_name);
  if (name.empty()) name = "modpack.zip";
  // A folder of this install's own: two installs of one pack never share or
  // remove each other's archive, and a leftover is never imported.
  fs::path folder = packs.data_root() / "cache" / "modpack-download" / unique_suffix();
  net::DownloadTarget target;
  target.url = resolved->url;
  target.path = folder / name;
  net::RequestOptions options;
  options.https_only = true;
  options.control = hooks.control;
  auto downloading = net::download_file(packs.http(), target, std::move(options));
  Status got = co_await std::move(downloading);
  Result<Imported> out = Error("");
  if (!got) {
    out = std::move(got).error().context(tr("Stažení modpacku selhalo", "Downloading the modpack failed"));
  } else {
    auto importing = packs.import_archive(target.path, hooks, made);
    out = co_await std::move(importing);
  }
  auto clean_up = [folder] { return archive::remove_tree(folder); };
  Status removed = co_await rt::run_blocking(std::move(clean_up));
  if (!removed) log_warn(kTarget, "modpack download left behind: {}", removed.error().render());
  co_return out;
}

void register_catalogue_commands(Dispatcher& d, PacksModule& packs) {
  PacksModule* p = &packs;
  d.add("install_modpack", task([p](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::InstallModpack>(inv);
          if (!a) co_return;
          std::string source = std::move(a->source);
          std::string project = std::move(a->project);
          std::optional<std::string> version = std::move(a->version);
          ImportHooks hooks = foreground_hooks(job);
          std::string made;
          auto installing = install_modpack_from_source(*p, std::move(source), std::move(project), std::move(version),
                                                        hooks, &made);
          auto installed = co_await std::move(installing);
          instances::emit_instances_changed(job.events());
          if (!installed) {
            if (job.stopped_by(installed.error())) co_return;
            inv.responder.reject(error_text(installed.error()).text);
            co_return;
          }
          std::string out = instances::instance_command_json(installed->instance);
          out.pop_back();
          out += ",\"problems\":" + dump_json(Json(installed->problems)) + "}";
          inv.responder.resolve_raw(std::move(out));
        }));
}

}  // namespace zarvo::packs
