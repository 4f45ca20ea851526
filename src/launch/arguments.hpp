#pragma once
// The game's command line: the placeholder table, the launch features, the
// join target, the Java and game argument lists of a merged version document
// and the line as it may be logged.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "minecraft/rules.hpp"

namespace zarvo {
struct Settings;
}
namespace zarvo::accounts {
struct Account;
}
namespace zarvo::instances {
struct Instance;
}

namespace zarvo::launch {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "zarvo_client_lib::launch";

// Placeholder name -> value, without the "${" "}" around the name.
using ArgumentValues = std::map<std::string, std::string, std::less<>>;

// Where the game is told to open at once: nothing, a saved world ("world:<name>",
// the name possibly empty) or a server (any other text, "host[:port]").
struct JoinTarget {
  enum class Kind { none, world, server };
  Kind kind = Kind::none;
  std::string text;  // the world name, or the server text exactly as given
};
JoinTarget parse_join_target(const std::optional<std::string>& target);

// A server text split at its first ':'; no ':' gives the port "25565".
struct ServerAddress {
  std::string host;
  std::string port;
};
ServerAddress split_server(std::string_view target);

// Whether the version's own game arguments carry a quick-play server.
bool supports_quick_play(const Json& version);

// The features that the version's argument rules are evaluated against.
minecraft::Features launch_features(const Json& version, const JoinTarget& target);

// The text split at runs of Unicode white space; quotes and backslashes mean
// nothing. Invalid UTF-8 bytes stay inside their word.
std::vector<std::string> split_command_words(std::string_view text);

// Fills "${name}" from values in one left-to-right pass: a filled-in value is
// never scanned again, and a name not in values stays as written.
std::string substitute_placeholders(std::string_view text, const ArgumentValues& values);

struct LaunchFolders {
  fs::path game_dir;     // <data>/instances/<id>/minecraft
  fs::path assets_root;  // <data>/meta/assets
  fs::path game_assets;  // where the game reads its assets (see assets.hpp)
  fs::path natives_dir;  // <data>/meta/natives/<version id>
  fs::path data_dir;
};

// Everything the command line is made from. The references must outlive the call.
struct ArgumentInputs {
  const Json& version;  // merged version document
  std::string_view version_id;  // the instance's installedId
  const accounts::Account& account;
  const Settings& settings;  // as read at the start of the launch
  const instances::Instance& instance;
  std::optional<std::string> join_target;
  LaunchFolders folders;
  std::vector<std::string> classpath;  // entries in order, the version jar last
  std::optional<uint32_t> java_major;  // known only for the managed runtime
};

// The placeholder table of one launch.
ArgumentValues argument_values(const ArgumentInputs& in);

struct LaunchArguments {
  std::vector<std::string> args;  // everything after the Java program
  std::string main_class;         // also inside args, between Java and game arguments
};

// The whole argument list: launcher flags, logging configuration, the
// version's Java arguments, the settings' and the instance's jvmArgs, the main
// class, the game arguments and the join target, placeholders filled.
LaunchArguments build_launch_arguments(const ArgumentInputs& in);

}  // namespace zarvo::launch
