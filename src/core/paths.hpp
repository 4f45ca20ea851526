#pragma once
// Where the product keeps its files.
#include <filesystem>
#include <optional>

namespace zarvo {

// The home folder: $HOME when non-empty, else the password database; none at all
// gives no value.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config; none: no value.
std::optional<std::filesystem::path> user_config_dir();

// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share; none: no value.
std::optional<std::filesystem::path> user_data_dir();

// <config>/ZarvoClient, or ./ZarvoClient when no configuration folder is known.
std::filesystem::path product_config_dir();

// <data>/ZarvoClient, or ./ZarvoClient: the default data directory.
std::filesystem::path default_data_dir();

inline constexpr const char* kProductFolder = "ZarvoClient";

}  // namespace zarvo
