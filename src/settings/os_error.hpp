#pragma once
// Failures of the operating system as the user reads them: "{what failed}:
// {cause}", both in the user's language, what failed naming the file. The
// one way a module turns an errno or a std::error_code of file work into an
// Error; the command boundary also puts a bare cause into the user's language.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace zarvo {

enum class FileAction {
  open,           // "Nelze otevřít {}" / "Can't open {}"
  read,           // "Nelze přečíst {}" / "Can't read {}"
  write,          // "Nelze zapsat {}" / "Can't write {}"
  create_folder,  // "Nelze vytvořit složku {}" / "Can't create the folder {}"
  remove,         // "Nelze smazat {}" / "Can't delete {}"
  rename,         // "Nelze přejmenovat {}" / "Can't rename {}"
  copy,           // "Nelze zkopírovat {}" / "Can't copy {}"
};

// The cause of err in the user's language (the system's English text for an
// error without a translation of ours).
std::string os_cause_text(int err);

// The error of an action on file that failed with err: the chain is the
// action with the file, then the cause; Error::sys keeps err.
Error os_error(FileAction action, const std::filesystem::path& file, int err);
Error os_error(FileAction action, const std::filesystem::path& file, std::error_code ec);

// An error of lower file work (the shared writers, which know no language):
// a bare system error becomes os_error(action, file, …); anything else stays.
Error file_failure(Error error, FileAction action, const std::filesystem::path& file);

// The text the user reads: the chain rendered, with a cause that is the
// system's own English text put into the user's language.
std::string user_error_text(const Error& error);

}  // namespace zarvo
