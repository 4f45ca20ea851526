/*
 * Judges names by their bytes alone, without touching the disk, under a strict rule and a looser
 * one; each has a Status form that words the refusal in Czech and English.
 */
#include "content/names.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

bool is_content_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  // The bytes are read as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative,
  // fall below 0x20 and get accented names refused.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

Status check_content_file_name(std::string_view name) {
  if (is_content_file_name(name)) return {};
  const std::string shown = utf8_lossy(name);
  return Error(tr(fmt::format("Neplatný název souboru {:?}", shown), fmt::format("Invalid file name {:?}", shown)));
}

bool is_local_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status check_local_entry_name(std::string_view name) {
  if (is_local_entry_name(name)) return {};
  const std::string shown = utf8_lossy(name);
  return Error(tr(fmt::format("Neplatný název souboru {:?}", shown), fmt::format("Invalid file name {:?}", shown)));
}

}  // namespace zarvo::content
