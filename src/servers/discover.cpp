/*
 * Supplies the list of servers to discover as JSON, with a copy compiled into the program to fall
 * back on. The compiled copy is kept as text in raw string pieces, with two host constants spliced
 * in between them, and is parsed anew for each call that needs it. The asynchronous entry point
 * first tries the document behind a URL, through a cache file, and hands it on when it passes a
 * small shape check. Otherwise the caller gets the compiled list in its place. No state is kept
 * between calls, so the functions need no set order.
 */
#include "servers/discover.hpp"

#include <string>

#include "core/game_hosts.hpp"
#include "net/http.hpp"

namespace zarvo::servers {

namespace {

// The list built into the program: the maker's two servers, then public
// servers of other operators. Kept as the published document's text.
std::string builtin_text() {
  // The text is built from three raw literals because a constant's value can't be named inside
  // one. Within R"json( ... )json" quotes and brackets stand as they are, and the piece ends just
  // at the closing )json" mark, so a description may hold a plain ")" without ending it. This
  // first piece stops right after the "address" key, where a value has to follow.
  std::string text = R"json({
 "version": 1,
 "featured": [
  {
   "name": "Torvane SMP",
   "address": )json";
  // The quotes round the host come from here, not from the constant. The constant goes in as it
  // is, with no JSON escaping, so it must be a bare host without a quote, a backslash or a control
  // character; one of those would break the whole document, not just this entry. A constant
  // holding a.b gives "address": "a.b".
  text += '"';
  text += kGameServerHost;
  text += '"';
  // Starts with the comma that follows the spliced address, so the pieces join into one valid
  // object. It finishes the first featured entry, opens the second and stops again just after its
  // "address" key. A change to either edge has to be matched by the splice next to it.
  text += R"json(,
   "tags": [
    "survival",
    "smp",
    "cz"
   ],
   "lang": "cs",
   "icon": "https://zarvo.cz/zarvo/servers/torvanesmp.png",
   "web": "https://zarvo.cz/torvane/",
   "accent": "#e11d38",
   "description": {
    "cs": "Náš survival server: hraje se na nejnovější verzi, s kamarády, bez pay-to-win.",
    "en": "Our survival server: the latest version, played with friends, no pay-to-win."
   }
  },
  {
   "name": "Pemadel",
   "address": )json";
  // The second splice works as the first one does: quote, raw constant, quote. Taking the host
  // from the shared constant keeps this entry in step with the other code that uses the same
  // constant.
  text += '"';
  text += kCommunityServerHost;
  text += '"';
  // Closes the second entry and the "featured" array, then holds the whole "servers" array and the
  // end of the document. Entries here carry a name, address, tags, language and a description in
  // both "cs" and "en"; the icon, web and accent members appear on the featured ones alone. JSON
  // allows no comma after the last element, so when an entry is added at the end, the one before
  // it needs a comma and the new one must have none. The text must also stay valid UTF-8, as the
  // Czech descriptions go through the parser.
  text += R"json(,
   "tags": [
    "community",
    "minigames",
    "cz"
   ],
   "lang": "cs",
   "icon": "https://zarvo.cz/zarvo/servers/pemadel.png",
   "web": "https://pemadel.cz/",
   "accent": "#38bdf8",
   "description": {
    "cs": "Komunitní server s minihrami a eventy každý týden.",
    "en": "A community server with minigames and weekly events."
   }
  }
 ],
 "servers": [
  {
   "name": "Hypixel",
   "address": "mc.hypixel.net",
   "tags": [
    "minigames",
    "skyblock",
    "pvp"
   ],
   "lang": "en",
   "description": {
    "cs": "Největší server s minihrami, Bed Wars a SkyBlockem.",
    "en": "The biggest minigame server, with Bed Wars and SkyBlock."
   }
  },
  {
   "name": "CubeCraft",
   "address": "play.cubecraft.net",
   "tags": [
    "minigames",
    "skyblock"
   ],
   "lang": "en",
   "description": {
    "cs": "Minihry jako EggWars a SkyWars pro všechny verze.",
    "en": "Minigames such as EggWars and SkyWars for every version."
   }
  },
  {
   "name": "Wynncraft",
   "address": "play.wynncraft.com",
   "tags": [
    "rpg"
   ],
   "lang": "en",
   "description": {
    "cs": "MMORPG s questy, dungeony a obrovským světem.",
    "en": "An MMORPG with quests, dungeons and a huge world."
   }
  },
  {
   "name": "2b2t",
   "address": "2b2t.org",
   "tags": [
    "anarchy"
   ],
   "lang": "en",
   "description": {
    "cs": "Nejstarší anarchy server bez pravidel.",
    "en": "The oldest anarchy server, with no rules."
   }
  },
  {
   "name": "Minemen Club",
   "address": "minemen.club",
   "tags": [
    "pvp"
   ],
   "lang": "en",
   "description": {
    "cs": "Soutěžní PvP: duely, ranked a turnaje.",
    "en": "Competitive PvP: duels, ranked play and tournaments."
   }
  },
  {
   "name": "PikaNetwork",
   "address": "play.pika-network.net",
   "tags": [
    "minigames",
    "survival",
    "skyblock"
   ],
   "lang": "en",
   "description": {
    "cs": "Minihry, survival a SkyBlock na jednom místě.",
    "en": "Minigames, survival and SkyBlock in one place."
   }
  },
  {
   "name": "Jartex Network",
   "address": "play.jartexnetwork.com",
   "tags": [
    "minigames",
    "prison"
   ],
   "lang": "en",
   "description": {
    "cs": "Minihry, prison a factions.",
    "en": "Minigames, prison and factions."
   }
  },
  {
   "name": "ManaCube",
   "address": "play.manacube.com",
   "tags": [
    "skyblock",
    "prison",
    "survival"
   ],
   "lang": "en",
   "description": {
    "cs": "SkyBlock, prison a parkour.",
    "en": "SkyBlock, prison and parkour."
   }
  },
  {
   "name": "Purple Prison",
   "address": "purpleprison.net",
   "tags": [
    "prison"
   ],
   "lang": "en",
   "description": {
    "cs": "Klasický prison server s gangy.",
    "en": "A classic prison server with gangs."
   }
  },
  {
   "name": "Complex Gaming",
   "address": "mc.complexmc.net",
   "tags": [
    "pixelmon",
    "survival"
   ],
   "lang": "en",
   "description": {
    "cs": "Pixelmon a modované survivaly.",
    "en": "Pixelmon and modded survival."
   }
  },
  {
   "name": "Mineville",
   "address": "play.mineville.org",
   "tags": [
    "minigames"
   ],
   "lang": "en",
   "description": {
    "cs": "Minihry a vlastní módy pro všechny.",
    "en": "Minigames and custom modes for everyone."
   }
  },
  {
   "name": "BlocksMC",
   "address": "blocksmc.com",
   "tags": [
    "minigames",
    "pvp"
   ],
   "lang": "en",
   "description": {
    "cs": "Bed Wars, SkyWars a další rychlé hry.",
    "en": "Bed Wars, SkyWars and other quick games."
   }
  },
  {
   "name": "Minehut",
   "address": "minehut.com",
   "tags": [
    "community",
    "smp"
   ],
   "lang": "en",
   "description": {
    "cs": "Tisíce serverů hráčů pod jednou adresou.",
    "en": "Thousands of player-made servers behind one address."
   }
  },
  {
   "name": "OPBlocks",
   "address": "play.opblocks.com",
   "tags": [
    "prison",
    "skyblock"
   ],
   "lang": "en",
   "description": {
    "cs": "Prison a SkyBlock s ekonomikou.",
    "en": "Prison and SkyBlock with an economy."
   }
  },
  {
   "name": "Origin Realms",
   "address": "play.originrealms.com",
   "tags": [
    "rpg",
    "survival"
   ],
   "lang": "en",
   "description": {
    "cs": "Survival RPG s vlastními předměty a tvory.",
    "en": "A survival RPG with custom items and creatures."
   }
  },
  {
   "name": "Lifesteal",
   "address": "lifesteal.net",
   "tags": [
    "smp",
    "pvp"
   ],
   "lang": "en",
   "description": {
    "cs": "SMP, kde za každé zabití získáš srdce.",
    "en": "An SMP where every kill wins you a heart."
   }
  },
  {
   "name": "Mineclub",
   "address": "play.mineclub.com",
   "tags": [
    "community",
    "minigames"
   ],
   "lang": "en",
   "description": {
    "cs": "Společenský server s minihrami a vlastními byty.",
    "en": "A social server with minigames and your own apartment."
   }
  },
  {
   "name": "CosmicPvP",
   "address": "cosmicpvp.com",
   "tags": [
    "pvp",
    "prison"
   ],
   "lang": "en",
   "description": {
    "cs": "Factions a prison s velkými válkami.",
    "en": "Factions and prison with big wars."
   }
  },
  {
   "name": "ExtremeCraft",
   "address": "play.extremecraft.net",
   "tags": [
    "survival",
    "skyblock"
   ],
   "lang": "en",
   "description": {
    "cs": "Survival a SkyBlock s aktivní komunitou.",
    "en": "Survival and SkyBlock with an active community."
   }
  },
  {
   "name": "Constantiam",
   "address": "constantiam.net",
   "tags": [
    "anarchy"
   ],
   "lang": "en",
   "description": {
    "cs": "Anarchy server se starou mapou.",
    "en": "An anarchy server with an old map."
   }
  },
  {
   "name": "9b9t",
   "address": "9b9t.com",
   "tags": [
    "anarchy"
   ],
   "lang": "en",
   "description": {
    "cs": "Anarchy bez pravidel a bez resetů.",
    "en": "Anarchy with no rules and no resets."
   }
  },
  {
   "name": "PokeSaga",
   "address": "play.pokesaga.org",
   "tags": [
    "pixelmon"
   ],
   "lang": "en",
   "description": {
    "cs": "Pixelmon s ligami a turnaji.",
    "en": "Pixelmon with leagues and tournaments."
   }
  },
  {
   "name": "Hoplite",
   "address": "hoplite.gg",
   "tags": [
    "pvp",
    "minigames"
   ],
   "lang": "en",
   "description": {
    "cs": "Battle royale v Minecraftu.",
    "en": "Battle royale in Minecraft."
   }
  },
  {
   "name": "Lemon Cloud",
   "address": "mc.lemoncloud.net",
   "tags": [
    "survival",
    "skyblock",
    "community"
   ],
   "lang": "en",
   "description": {
    "cs": "Přátelský survival a SkyBlock.",
    "en": "Friendly survival and SkyBlock."
   }
  },
  {
   "name": "EarthMC",
   "address": "play.earthmc.net",
   "tags": [
    "survival",
    "roleplay"
   ],
   "lang": "en",
   "description": {
    "cs": "Celá Země v měřítku: města, národy a diplomacie.",
    "en": "The whole Earth to scale: towns, nations and diplomacy."
   }
  },
  {
   "name": "MCCentral",
   "address": "mccentral.org",
   "tags": [
    "skyblock",
    "prison",
    "survival"
   ],
   "lang": "en",
   "description": {
    "cs": "SkyBlock, prison a survival pro všechny.",
    "en": "SkyBlock, prison and survival for everyone."
   }
  },
  {
   "name": "Wild Prison",
   "address": "play.wildprison.net",
   "tags": [
    "prison"
   ],
   "lang": "en",
   "description": {
    "cs": "Prison s dolováním a gangy.",
    "en": "Prison with mining and gangs."
   }
  },
  {
   "name": "Minewind",
   "address": "minewind.com",
   "tags": [
    "anarchy",
    "survival"
   ],
   "lang": "en",
   "description": {
    "cs": "Tvrdý survival s vlastními předměty.",
    "en": "Hard survival with custom items."
   }
  },
  {
   "name": "Arkham Network",
   "address": "play.arkhamnetwork.org",
   "tags": [
    "roleplay",
    "survival"
   ],
   "lang": "en",
   "description": {
    "cs": "Roleplay a survival s vlastní mapou.",
    "en": "Roleplay and survival on a custom map."
   }
  },
  {
   "name": "Vanilla SMP",
   "address": "smp.vanillasmp.net",
   "tags": [
    "smp",
    "survival"
   ],
   "lang": "en",
   "description": {
    "cs": "Čistý vanilla SMP s ochranou pozemků.",
    "en": "Pure vanilla SMP with land claims."
   }
  },
  {
   "name": "Craftmania",
   "address": "mc.craftmania.cz",
   "tags": [
    "survival",
    "minigames",
    "cz"
   ],
   "lang": "cs",
   "description": {
    "cs": "Velký český server se survivalem a minihrami.",
    "en": "A big Czech server with survival and minigames."
   }
  },
  {
   "name": "Minekraft",
   "address": "mc.minekraft.cz",
   "tags": [
    "survival",
    "skyblock",
    "cz"
   ],
   "lang": "cs",
   "description": {
    "cs": "Český survival a SkyBlock.",
    "en": "Czech survival and SkyBlock."
   }
  }
 ]
})json";
  return text;
}

}  // namespace

// Json::parse throws on malformed text, and nothing here catches it. The fallback is therefore as
// dependable as the literals above: a stray comma there shows up when this first runs, not when
// the program is built. Each call returns a value of its own, so a caller may change or move it
// without touching another caller's list.
Json builtin_discover_list() { return Json::parse(builtin_text()); }

bool usable_discover_list(const Json& value) {
  // The object test comes first, so a bare array or a string at the top level is turned down
  // before any member is looked up. The elements are not examined: {"servers": []} passes and
  // would replace the compiled list with an empty one, while {"servers": {}} does not pass. A
  // missing "version" or "featured" makes no difference here.
  return value.is_object() && json_member(value, "servers").is_array();
}

// The URL and path are taken by value so that they live in the coroutine's own frame while it is
// suspended. The HTTP client is held by reference and must outlive the task.
rt::Task<Json> discover_servers(net::HttpClient& http, std::string url, std::filesystem::path cache_file) {
  // The limit passed along is 3600 seconds, the age up to which the cached copy may serve. Both
  // strings are moved, so neither may be used after this line.
  auto got = co_await net::get_json_cached(http, std::move(url), std::move(cache_file), kDiscoverCacheSecs);
  // The order of the two tests matters: the result may be dereferenced only once it is known to
  // hold a value. Moving the document out avoids copying the whole tree, and the result isn't
  // touched again.
  if (got && usable_discover_list(*got)) co_return std::move(*got);
  // Reached both when nothing could be got and when the document has the wrong shape. The task's
  // type has no room for an error, so the caller can't tell from the type which list it received.
  co_return builtin_discover_list();
}

}  // namespace zarvo::servers
