/*
 * Builds the error texts of file work in the user's language. os_error joins an action sentence
 * from action_text with a cause from os_cause_text and keeps the code in Error::sys. file_failure
 * sends a bare system error down the same path, and user_error_text translates the last link of a
 * chain when it is still the system's own wording. The language is read through tr() when a text
 * is made, so finished texts don't change with a later switch.
 */
#include "settings/os_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

// One errno value with its Czech and English text, in the order tr() takes them.
struct Cause {
  int err;
  const char* cs;
  const char* en;
};

// The causes a player meets in file work; the others keep the system's text.
constexpr Cause kCauses[] = {
    {ENOSPC, "Na disku není dost místa", "No space left on device"},
    {EDQUOT, "Překročena kvóta disku", "Disk quota exceeded"},
    {EROFS, "Souborový systém je jen pro čtení", "Read-only file system"},
    {EACCES, "Přístup odepřen", "Permission denied"},
    {EPERM, "Operace není povolena", "Operation not permitted"},
    {ENOENT, "Soubor nebo složka neexistuje", "No such file or directory"},
    {EEXIST, "Soubor už existuje", "File exists"},
    {EISDIR, "Je to složka", "Is a directory"},
    {ENOTDIR, "Není to složka", "Not a directory"},
    {ENOTEMPTY, "Složka není prázdná", "Directory not empty"},
    {ENAMETOOLONG, "Název souboru je příliš dlouhý", "File name too long"},
    {EIO, "Chyba čtení nebo zápisu na disk", "Input/output error"},
    {EBUSY, "Soubor nebo zařízení se právě používá", "Device or resource busy"},
    {EMFILE, "Příliš mnoho otevřených souborů", "Too many open files"},
    {ENFILE, "Příliš mnoho otevřených souborů v systému", "Too many open files in system"},
    {ELOOP, "Příliš mnoho symbolických odkazů", "Too many levels of symbolic links"},
    {EXDEV, "Nelze přesunout mezi různými disky", "Invalid cross-device link"},
    {EFBIG, "Soubor je příliš velký", "File too large"},
    {ETXTBSY, "Soubor se právě používá", "Text file busy"},
    {EINVAL, "Neplatný argument", "Invalid argument"},
};

// Null means the table has no entry. Otherwise the pointer leads into the static table and stays
// valid.
const Cause* find_cause(int err) {
  for (const Cause& c : kCauses)
    if (c.err == err) return &c;
  return nullptr;
}

std::string action_text(FileAction action, const std::string& file) {
  switch (action) {
    case FileAction::open: return tr(fmt::format("Nelze otevřít {}", file), fmt::format("Can't open {}", file));
    case FileAction::read: return tr(fmt::format("Nelze přečíst {}", file), fmt::format("Can't read {}", file));
    case FileAction::write: return tr(fmt::format("Nelze zapsat {}", file), fmt::format("Can't write {}", file));
    case FileAction::create_folder:
      return tr(fmt::format("Nelze vytvořit složku {}", file), fmt::format("Can't create the folder {}", file));
    case FileAction::remove: return tr(fmt::format("Nelze smazat {}", file), fmt::format("Can't delete {}", file));
    case FileAction::rename:
      return tr(fmt::format("Nelze přejmenovat {}", file), fmt::format("Can't rename {}", file));
    case FileAction::copy: return tr(fmt::format("Nelze zkopírovat {}", file), fmt::format("Can't copy {}", file));
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new action lacks its case.
  return file;
}

// Errno values are meaningful only in these two categories. A number from another category could
// match an unrelated row of kCauses.
bool is_errno_code(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category();
}

}  // namespace

std::string os_cause_text(int err) {
  if (const Cause* c = find_cause(err)) return tr(c->cs, c->en);
  return std::generic_category().message(err);
}

Error os_error(FileAction action, const std::filesystem::path& file, int err) {
  Error e(os_cause_text(err));
  // The number is kept beside the text so that callers can still test for the cause whatever the
  // language.
  e.sys = std::error_code(err, std::generic_category());
  e.add_context(action_text(action, path_to_utf8(file)));
  return e;
}

Error os_error(FileAction action, const std::filesystem::path& file, std::error_code ec) {
  // A code of another category keeps its own message below, since its number can't be looked up as
  // an errno.
  if (is_errno_code(ec)) return os_error(action, file, ec.value());
  Error e(ec.message());
  e.sys = ec;
  e.add_context(action_text(action, path_to_utf8(file)));
  return e;
}

Error file_failure(Error error, FileAction action, const std::filesystem::path& file) {
  // A chain of more than one link already says what failed, so a second action sentence would
  // repeat it. Canceled errors and those without a system code also pass through unchanged.
  if (!error.sys || error.chain().size() != 1 || error.canceled) return error;
  return os_error(action, file, error.sys);
}

std::string user_error_text(const Error& error) {
  const auto& chain = error.chain();
  // The last link is replaced only when it equals the system's message for sys. A cause that
  // os_error already translated, or a text of our own, is rendered as it stands.
  if (!error.sys || !is_errno_code(error.sys) || chain.empty() || chain.back() != error.sys.message())
    return error.render();
  std::string out;
  // Joins every link but the last, which is translated instead. In Czech, an EACCES chain of "read
  // x" and "Permission denied" reads "read x: Přístup odepřen".
  for (size_t i = 0; i + 1 < chain.size(); ++i) out += chain[i] + ": ";
  return out + os_cause_text(error.sys.value());
}

}  // namespace zarvo
