/*
 * Picks one modpack archive from a catalogue's records and reduces it to an address, a file name
 * and whatever size and digests are stated. The source selects a branch, and each branch either
 * fetches the version asked for or lists the project's files and chooses one. Both end in checked,
 * the common gate for address and name. A missing size or digest leaves its field empty, while a
 * missing address is an error.
 */
#include "content/modpack_resolve.hpp"

#include "content/catalog_http.hpp"
#include "content/curseforge.hpp"
#include "content/modrinth.hpp"
#include "content/names.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

Error no_version() { return Error(tr("Modpack nemá žádnou verzi", "The modpack has no version")); }
Error pack_file_missing() { return Error(tr("verze bez souboru", "version has no file")); }

// The primary file of a Modrinth version, else its first; nothing when it has none.
const Json* modrinth_pack_file(const Json& version) {
  // The returned pointer reaches into version, so it holds only while that Json lives unchanged;
  // from_modrinth keeps the record in its frame for this.
  const Json& files = json_member(version, "files");
  if (!files.is_array() || files.empty()) return nullptr;
  for (const Json& f : files)
    if (json_flag(f, "primary")) return &f;
  return &files[0];
}

// A digest as the catalogue gives it, when it is one: lower-case hex of the
// algorithm's length (anything else is not a digest to check against).
std::optional<std::string> hex_digest(const std::string* text, size_t len) {
  // Upper case is folded, not refused: with len 4, "AB12" gives "ab12", while "AB1" and "AB1g"
  // give nothing. A null text counts as absent.
  if (!text || text->size() != len) return std::nullopt;
  std::string out;
  for (char c : *text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

// CurseForge gives the archive's SHA-1 among its hashes (algo 1); a length of
// 0 is what it shows when it does not know one.
void take_curseforge_facts(const Json& record, ModpackDownload& out) {
  // An optional without a value never equals 1u in the loop below, so entries lacking a readable
  // algo are passed over.
  if (auto n = json_opt_u64(record, "fileLength"); n && *n > 0) out.size = n;
  const Json& hashes = json_member(record, "hashes");
  if (!hashes.is_array()) return;
  for (const Json& h : hashes)
    if (json_opt_u64(h, "algo") == 1u) out.sha1 = hex_digest(json_text_ptr(h, "value"), 40);
}

// What the caller may fetch: an https address and a name that can be a file.
Result<ModpackDownload> checked(ModpackDownload d) {
  // Tested ahead of the https rule, which would otherwise blame the scheme for an address that is
  // not there.
  if (d.url.empty())
    return Error(tr("Katalog k tomuhle modpacku nedal adresu ke stažení",
                    "The catalogue gave no download address for this modpack"));
  if (!detail::is_https(d.url))
    return Error(tr("Adresa ke stažení modpacku není https", "The modpack's download address isn't https"));
  ZV_TRY_STATUS(check_content_file_name(d.file_name));
  return d;
}

rt::Task<Result<ModpackDownload>> from_modrinth(Catalogs catalogs, std::string project, std::optional<std::string> version) {
  Json record;
  // A given version is fetched by its own id, and project then plays no part; modrinth_version
  // checks that id.
  if (version) {
    auto got = co_await modrinth_version(catalogs, std::move(*version));
    if (!got) co_return std::move(got).error();
    record = std::move(*got);
  } else {
    if (!is_valid_catalog_id(project)) co_return invalid_catalog_id(project);
    // Every version: the pack's own game version and loader are its business.
    std::string path = "/project/" + encode_component(project) + "/version";
    auto got = co_await modrinth_get(catalogs, std::move(path));
    if (!got) co_return std::move(got).error();
    if (!got->is_array() || got->empty()) co_return no_version();
    std::vector<Json> versions(got->begin(), got->end());
    // The choice is empty only for an empty list, which the check above has ruled out, so it can
    // be dereferenced.
    record = *choose_modrinth_version(versions);
  }
  const Json* file = modrinth_pack_file(record);
  if (!file) co_return pack_file_missing();
  ModpackDownload out;
  out.url = json_text(*file, "url");
  out.file_name = json_opt_text(*file, "filename").value_or("modpack.mrpack");
  // A size of 0 is treated as unknown, as for CurseForge, so no download is measured against it.
  if (auto n = json_opt_u64(*file, "size"); n && *n > 0) out.size = n;
  const Json& hashes = json_member(*file, "hashes");
  out.sha1 = hex_digest(json_text_ptr(hashes, "sha1"), 40);
  out.sha512 = hex_digest(json_text_ptr(hashes, "sha512"), 128);
  co_return checked(std::move(out));
}

rt::Task<Result<ModpackDownload>> from_curseforge(Catalogs catalogs, std::string project, std::optional<std::string> file_id) {
  Json record;
  if (file_id) {
    auto got = co_await curseforge_file(catalogs, std::move(project), std::move(*file_id));
    if (!got) co_return std::move(got).error();
    record = std::move(*got);
  } else {
    // The id goes into the path unencoded, so this check has to come before the path is built.
    if (!is_valid_curseforge_id(project)) co_return invalid_catalog_id(project);
    // The choice below is made within this single page of at most 50 files; no further page is
    // asked for.
    std::string path = "/mods/" + project + "/files?pageSize=50";
    auto got = co_await curseforge_get(catalogs, std::move(path));
    if (!got) co_return std::move(got).error();
    std::vector<Json> files;
    const Json& data = json_member(*got, "data");
    // An answer whose data is no array leaves the list empty.
    if (data.is_array()) files.assign(data.begin(), data.end());
    auto chosen = prefer_curseforge_file(files);
    if (!chosen) co_return no_version();
    record = std::move(*chosen);
  }
  ModpackDownload out;
  out.url = json_text(record, "downloadUrl");
  // An empty address gets its own message here, telling the user what to do instead; checked would
  // give only the general one.
  if (out.url.empty())
    co_return Error(tr("Autor tohohle modpacku zakázal stahování mimo CurseForge — stáhni zip v prohlížeči a "
                       "importuj ho",
                       "This modpack's author disallows downloads outside CurseForge — download the zip in your "
                       "browser and import it"));
  out.file_name = json_opt_text(record, "fileName").value_or("modpack.zip");
  take_curseforge_facts(record, out);
  co_return checked(std::move(out));
}

}  // namespace

rt::Task<Result<ModpackDownload>> resolve_modpack_download(Catalogs catalogs, std::string source, std::string project,
                                                           std::optional<std::string> version) {
  // The version text means a file id in this branch and a Modrinth version id in the other, so the
  // two must not be swapped.
  if (source == "curseforge") co_return co_await from_curseforge(catalogs, std::move(project), std::move(version));
  co_return co_await from_modrinth(catalogs, std::move(project), std::move(version));
}

}  // namespace zarvo::content
