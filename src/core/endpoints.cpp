#include "core/endpoints.hpp"

#include <cstdlib>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace zarvo {

namespace {

struct Entry {
  const char* role;
  const char* url;
};

// One row per outside service. Keep roles stable: endpoint files of tests name
// them.
constexpr Entry kTable[] = {
    // Game files.
    {"mojang.version_manifest", "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json"},
    {"mojang.libraries", "https://libraries.minecraft.net"},
    {"mojang.resources", "https://resources.download.minecraft.net"},
    {"mojang.launcher_content", "https://launchercontent.mojang.com"},
    // Library repositories beside Mojang's, tried as fallbacks; the former Forge
    // file host is only recognised in old documents and rewritten.
    {"forge.maven", "https://maven.minecraftforge.net/"},
    {"maven.central", "https://repo1.maven.org/maven2/"},
    {"forge.files_legacy", "http://files.minecraftforge.net/maven"},
    // Mod loaders: the Fabric and Quilt meta services and the NeoForge
    // repository (Forge's version lists and installers sit on forge.maven).
    {"fabric.meta", "https://meta.fabricmc.net"},
    {"quilt.meta", "https://meta.quiltmc.org"},
    {"neoforge.maven", "https://maven.neoforged.net"},
    // Java runtimes.
    {"adoptium.api", "https://api.adoptium.net/v3"},
    // Microsoft sign-in through Xbox Live to the game's services.
    {"microsoft.device_code", "https://login.microsoftonline.com/consumers/oauth2/v2.0/devicecode"},
    {"microsoft.token", "https://login.microsoftonline.com/consumers/oauth2/v2.0/token"},
    {"microsoft.device_login_page", "https://www.microsoft.com/link"},
    {"xbox.user_auth", "https://user.auth.xboxlive.com/user/authenticate"},
    {"xbox.xsts", "https://xsts.auth.xboxlive.com/xsts/authorize"},
    {"minecraft.login_with_xbox", "https://api.minecraftservices.com/authentication/login_with_xbox"},
    {"minecraft.launcher_login", "https://api.minecraftservices.com/launcher/login"},
    {"minecraft.profile", "https://api.minecraftservices.com/minecraft/profile"},
    // The game's services: skins and capes of signed-in players, and the
    // public lookups of other players (name to id, session profile).
    {"minecraft.services", "https://api.minecraftservices.com"},
    {"mojang.api", "https://api.mojang.com"},
    {"mojang.sessionserver", "https://sessionserver.mojang.com"},
    // The maker's own services.
    {"zarvo.art", "https://art.zarvo.cz"},
    // The download site of the program's own releases (feeds, checksum list,
    // packages); its path is /zarvo/.
    {"zarvo.updates", "https://zarvo.cz/zarvo/"},
    {"zarvo.player_pages", "https://zarvo.cz/torvane/u/"},
    {"torvane.player_pages", "https://torvane.cz/u/"},
    // The former product's web site, whose links the companion mod may open.
    {"torvane.site", "https://torvane.cz/"},
    // Where the social service publishes offline players' skins, by MD5 name.
    {"zarvo.skins", "https://zarvo.cz/torvane/u/skins/"},
    // The same files under the social service's former host.
    {"torvane.skins", "https://torvane.cz/u/skins/"},
    // The social service: its REST base (paths are appended as text) and its
    // live socket. Secure schemes only: both carry the service's token.
    {"social.base", "https://zarvo.cz/torvane/social"},
    {"social.ws", "wss://zarvo.cz/torvane/social/ws"},
    // The social service's world relay: hosts keep their control channel and
    // open relayed guests' data connections below it (carries the token).
    {"social.relay", "wss://zarvo.cz/torvane/social/relay"},
    // Content catalogues: Modrinth's API v2 and web site, CurseForge's API v1,
    // and the maker's proxy of it used when the user has set no CurseForge key.
    {"modrinth.api", "https://api.modrinth.com/v2"},
    {"modrinth.site", "https://modrinth.com"},
    {"curseforge.api", "https://api.curseforge.com/v1"},
    {"curseforge.proxy", "https://zarvo.cz/torvane/cf"},
    // Servers: the maker's published discovery list, and the DNS-over-HTTPS
    // resolver (JSON form) the status ping asks for SRV records.
    {"servers.discovery", "https://zarvo.cz/zarvo/discover.json"},
    {"dns.doh", "https://cloudflare-dns.com/dns-query"},
    // The voice pack: the speech library's release host and its models' host
    // (paths are appended), and the SHA-256 each archive must have. A digest
    // left empty is never accepted: that archive is refused until it is set.
    // No published digest of the Czech model could be verified, so Czech
    // voice commands stay refused.
    {"voice.library", "https://github.com"},
    {"voice.models", "https://alphacephei.com"},
    {"voice.library.sha256", "bbdc8ed85c43979f6443142889770ea95cbfbc56cffb5c5dcd73afa875c5fbb2"},
    {"voice.model-cs.sha256", ""},
    {"voice.model-en.sha256", "30f26242c4eb449f948e42cb302dd7a686cb29a3423a8367f99ff41780942498"},
    // World sharing: the STUN servers asked for a socket's public address
    // ("host:port", comma-separated, in order; the first and the third of one
    // operator, the second of another), and the public address whose route
    // picks the LAN address (a UDP connect sends nothing there).
    {"p2p.stun_servers", "stun.l.google.com:19302,stun.cloudflare.com:3478,stun1.l.google.com:19302"},
    {"p2p.local_ip_probe", "1.1.1.1:80"},
};

constexpr std::string_view kConnectToKey = "connectTo";

const Entry* find(std::string_view role) {
  for (const auto& e : kTable)
    if (role == e.role) return &e;
  return nullptr;
}

}  // namespace

std::string Endpoints::at(std::string_view role) const {
  auto it = overrides_.find(role);
  if (it != overrides_.end()) return it->second;
  const Entry* e = find(role);
  if (!e) throw std::logic_error("unknown endpoint role " + std::string(role));
  return e->url;
}

std::vector<std::pair<std::string, std::string>> Endpoints::defaults() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : kTable) out.emplace_back(e.role, e.url);
  return out;
}

Endpoints& Endpoints::set(std::string_view role, std::string url) {
  if (!find(role)) throw std::logic_error("unknown endpoint role " + std::string(role));
  overrides_[std::string(role)] = std::move(url);
  return *this;
}

Endpoints& Endpoints::connect(std::string host_port, std::string target) {
  connect_to_[std::move(host_port)] = std::move(target);
  return *this;
}

Endpoints::Loaded Endpoints::from_env() {
  const char* file = std::getenv("ZARVO_ENDPOINTS_FILE");
  if (!file || !*file) return {};
  return from_file(file);
}

Endpoints::Loaded Endpoints::from_file(const std::filesystem::path& file) {
  auto doc = read_json_file(file, {.max_depth = 4, .reject_duplicates = true});
  if (!doc || !doc->is_object()) return {.endpoints = {}, .ok = false};
  for (auto& [role, url] : doc->items()) {
    if (role == kConnectToKey) {
      if (!url.is_object()) return {.endpoints = {}, .ok = false};
      for (auto& [from, to] : url.items())
        if (!to.is_string()) return {.endpoints = {}, .ok = false};
      continue;
    }
    if (!find(role) || !url.is_string()) return {.endpoints = {}, .ok = false};
  }
  Endpoints out;
  for (auto& [role, url] : doc->items()) {
    if (role == kConnectToKey) {
      for (auto& [from, to] : url.items()) out.connect(from, to.get<std::string>());
    } else {
      out.set(role, url.get<std::string>());
    }
  }
  return {.endpoints = std::move(out), .ok = true};
}

}  // namespace zarvo
