/*
 * Builds the argument list that starts the game. build_launch_arguments drives the rest: it parses
 * the join target, derives the rule features and the placeholder table from it, gathers the Java
 * and game arguments as unfilled templates, and fills them one by one while copying them into the
 * result. Two pieces skip that last filling: the logging argument, filled beforehand because it
 * has a placeholder of its own, and the fallback join arguments, which reach the game as given. No
 * state is kept between calls.
 */
#include "launch/arguments.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"
#include "core/fs.hpp"
#include "core/version.hpp"
#include "instances/instance.hpp"
#include "launch/jvm_flags.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"

namespace zarvo::launch {

namespace {

constexpr std::string_view kWorldPrefix = "world:";
constexpr std::string_view kDefaultMainClass = "net.minecraft.client.main.Main";

// Length of the white-space character at text[i] (0 when there is none there).
size_t space_at(std::string_view text, size_t i) {
  // Reads a byte without a bounds check, so i must lie inside the text and left has to be tested
  // before b(1) or b(2). The cast matters where char is signed: 0xc2 would otherwise compare as a
  // negative number and never match.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const size_t left = text.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // NEL, NBSP
  if (left >= 3) {
    const unsigned char c1 = b(1), c2 = b(2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // ogham space mark
    if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
      return 3;  // en quad .. hair space, line and paragraph separators, narrow NBSP
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // medium mathematical space
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // ideographic space
  }
  return 0;
}

// One left-to-right pass; lookup gives the value of a name or nullptr.
template <class Lookup>
std::string substitute_with(std::string_view text, Lookup&& lookup) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    if (const std::string* value = lookup(text.substr(open + 2, close - open - 2))) {
      out += *value;
      i = close + 1;
    } else {
      // Not a placeholder: the "$" stays, and scanning goes on right after it
      // so that "${a${b}" still fills "${b}".
      out += '$';
      i = open + 1;
    }
  }
  // Adds what the loop left over: the text behind the last placeholder, or everything from an
  // unclosed "${" onwards. When i has reached the end this is an empty piece.
  out.append(text.substr(i));
  return out;
}

std::string logging_argument(const Json& version, const fs::path& data_dir, const ArgumentValues& values) {
  const Json& client = json_member(json_member(version, "logging"), "client");
  const std::string* argument = json_text_ptr(client, "argument");
  if (!argument) return {};
  const std::string file_id = json_opt_text(json_member(client, "file"), "id").value_or("client.xml");
  // The library step refuses a name that leaves the folder before we get here;
  // a document that does so anyway gets no logging argument.
  auto path = join_under(data_dir / "meta" / "assets" / "log_configs", file_id);
  if (!path) return {};
  const std::string path_text = path_to_utf8(*path);
  return substitute_with(*argument, [&](std::string_view name) -> const std::string* {
    if (name == "path") return &path_text;
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  });
}

void append_words(std::vector<std::string>& out, std::string_view text) {
  for (auto& w : split_command_words(text)) out.push_back(std::move(w));
}

}  // namespace

JoinTarget parse_join_target(const std::optional<std::string>& target) {
  if (!target) return {};
  if (target->starts_with(kWorldPrefix))
    return JoinTarget{JoinTarget::Kind::world, target->substr(kWorldPrefix.size())};
  return JoinTarget{JoinTarget::Kind::server, *target};
}

ServerAddress split_server(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos) return {std::string(target), "25565"};
  return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
}

// An entry may be a plain string or an object, so each is turned back to text and searched whole,
// however deep the name is nested. Only the multiplayer name is looked for, yet launch_features
// lets the answer decide for worlds too.
bool supports_quick_play(const Json& version) {
  const Json& game = json_member(json_member(version, "arguments"), "game");
  if (!game.is_array()) return false;
  for (const Json& item : game)
    if (dump_json(item).find("quickPlayMultiplayer") != std::string::npos) return true;
  return false;
}

// At most one quick-play feature is true, and only when the version carries such arguments;
// otherwise build_launch_arguments adds the join itself. The resolution feature is true for each
// launch, matching argument_values, which always supplies both sizes.
minecraft::Features launch_features(const Json& version, const JoinTarget& target) {
  const bool quick_play = target.kind != JoinTarget::Kind::none && supports_quick_play(version);
  return minecraft::Features{
      {"has_custom_resolution", true},
      {"is_quick_play_multiplayer", quick_play && target.kind == JoinTarget::Kind::server},
      {"is_quick_play_singleplayer", quick_play && target.kind == JoinTarget::Kind::world},
  };
}

std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < text.size()) {
    // Skips the character by its full width, so the second byte of a two-byte space does not begin
    // the next word. Words are stored only when not empty, which keeps runs of spaces from
    // yielding empty arguments.
    if (size_t n = space_at(text, i)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      i += n;
    } else {
      word += text[i++];
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string substitute_placeholders(std::string_view text, const ArgumentValues& values) {
  if (values.empty()) return std::string(text);
  return substitute_with(text, [&](std::string_view name) -> const std::string* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  });
}

ArgumentValues argument_values(const ArgumentInputs& in) {
  const accounts::Account& account = in.account;
  const JoinTarget target = parse_join_target(in.join_target);
  std::string classpath;
  for (const auto& entry : in.classpath) {
    if (!classpath.empty()) classpath += ':';
    classpath += entry;
  }
  const std::string token = account.accessToken.empty() ? "0" : account.accessToken;
  ArgumentValues v;
  v["auth_player_name"] = account.username;
  v["version_name"] = std::string(in.version_id);
  v["game_directory"] = path_to_utf8(in.folders.game_dir);
  v["assets_root"] = path_to_utf8(in.folders.assets_root);
  v["game_assets"] = path_to_utf8(in.folders.game_assets);
  v["assets_index_name"] = json_text(json_member(in.version, "assetIndex"), "id");
  v["auth_uuid"] = account.uuid;
  v["auth_access_token"] = token;
  v["auth_session"] = fmt::format("token:{}:{}", token, account.uuid);
  v["auth_xuid"] = account.xuid.empty() ? "0" : account.xuid;
  v["clientid"] = in.settings.msClientId;
  v["user_type"] = account.kind == "msa" ? "msa" : "legacy";
  v["user_properties"] = "{}";
  v["version_type"] = "Zarvo Client";
  v["natives_directory"] = path_to_utf8(in.folders.natives_dir);
  v["launcher_name"] = "zarvo-client";
  v["launcher_version"] = std::string(kAppVersion);
  v["classpath"] = std::move(classpath);
  v["classpath_separator"] = ":";
  v["library_directory"] = path_to_utf8(in.folders.data_dir / "meta" / "libraries");
  v["resolution_width"] = std::to_string(in.instance.width.value_or(in.settings.width));
  v["resolution_height"] = std::to_string(in.instance.height.value_or(in.settings.height));
  // Present even without a server, so its placeholder is filled with empty text.
  // quickPlaySingleplayer below is set only for a world; otherwise its placeholder would stay as
  // written.
  v["quickPlayMultiplayer"] = target.kind == JoinTarget::Kind::server ? target.text : std::string();
  v["quickPlayPath"] = "quickplay.json";
  if (target.kind == JoinTarget::Kind::world) v["quickPlaySingleplayer"] = target.text;
  return v;
}

LaunchArguments build_launch_arguments(const ArgumentInputs& in) {
  const JoinTarget target = parse_join_target(in.join_target);
  const minecraft::Features features = launch_features(in.version, target);
  const ArgumentValues values = argument_values(in);
  const Json& arguments = json_member(in.version, "arguments");

  std::vector<std::string> jvm =
      java_memory_flags(chosen_ram_mb(in.instance.ramMb, in.settings.ramMb), in.settings.gc, in.java_major);
  // Filled in already, together with its own "${path}".
  std::string logging = logging_argument(in.version, in.folders.data_dir, values);
  const Json& jvm_list = json_member(arguments, "jvm");
  // Marks the end of the launcher's own flags. The logging argument is inserted at this index
  // during the final copy, before whatever the version's list brings.
  const size_t version_jvm_start = jvm.size();
  if (jvm_list.is_array()) {
    minecraft::collect_arguments(&jvm_list, features, jvm);
  } else {
    jvm.insert(jvm.end(), {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"});
  }
  // Settings come before the instance, so where Java takes the last of a repeated option, such as
  // -Xmx, the instance's value wins. Placeholders in these words are filled like the version's.
  append_words(jvm, in.settings.jvmArgs);
  append_words(jvm, in.instance.jvmArgs);

  std::vector<std::string> game;
  if (const std::string* legacy = json_text_ptr(in.version, "minecraftArguments")) {
    // The line is split while its placeholders are still unfilled, so a game folder with a space
    // in its path stays one argument. Filling first would break it in two.
    append_words(game, *legacy);
    game.insert(game.end(), {"--width", "${resolution_width}", "--height", "${resolution_height}"});
  } else {
    const Json& game_list = json_member(arguments, "game");
    minecraft::collect_arguments(game_list.is_array() ? &game_list : nullptr, features, game);
  }
  // The join target goes to the game as the user gave it, never as a template.
  std::vector<std::string> literal_tail;
  if (target.kind == JoinTarget::Kind::server && !supports_quick_play(in.version)) {
    ServerAddress server = split_server(target.text);
    literal_tail = {"--server", std::move(server.host), "--port", std::move(server.port)};
  }
  // Compares with the unfilled list. With "world:Base" on a version whose rules bring the flag,
  // the list holds it and no tail is added; on one without it, the tail becomes
  // --quickPlaySingleplayer Base.
  if (target.kind == JoinTarget::Kind::world &&
      std::find(game.begin(), game.end(), "--quickPlaySingleplayer") == game.end()) {
    literal_tail = {"--quickPlaySingleplayer", target.text};
  }

  LaunchArguments out;
  out.main_class = json_opt_text(in.version, "mainClass").value_or(std::string(kDefaultMainClass));
  out.args.reserve(jvm.size() + 2 + game.size());
  for (size_t i = 0; i < jvm.size(); ++i) {
    // With three launcher flags the logging argument lands at index 3, ahead of the version's
    // first. It is pushed as it is: a second filling could replace text that came in with a value.
    if (i == version_jvm_start && !logging.empty()) out.args.push_back(logging);
    out.args.push_back(substitute_placeholders(jvm[i], values));
  }
  // The loop above never reaches this index when nothing follows the launcher flags, so the
  // argument is added here. The two conditions exclude each other, and it appears once at most.
  if (version_jvm_start == jvm.size() && !logging.empty()) out.args.push_back(logging);
  out.args.push_back(out.main_class);
  for (const auto& arg : game) out.args.push_back(substitute_placeholders(arg, values));
  for (auto& arg : literal_tail) out.args.push_back(std::move(arg));
  return out;
}

}  // namespace zarvo::launch
