/*
 * Reads, checks and writes the bytes of a JSON state file for StateFile, which holds the value and
 * calls in here. Loading goes through state_read, then state_parse; a failure in either, or later
 * in the codec, ends in set_aside, which builds the StateLoadProblem that StateFile keeps. That
 * record steers later saves: while it refuses them, StateFile answers with state_save_refused and
 * never reaches state_write. Nothing is stored here between calls.
 */
#include "core/state_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "logger/log.hpp"

namespace zarvo {

namespace {

std::string shown(const std::filesystem::path& path) { return path_to_utf8(path); }

// Calling an empty std::function throws bad_function_call, so the test for a set function has to
// come first.
bool in_english(const StateFileOptions& opts) { return opts.english && opts.english(); }

// Keeps the unusable file as "<name>.bad" (or the next free ".bad-N") when
// possible and writes the WARN line.
StateLoadProblem set_aside(StateLoadProblem::Kind kind, const std::filesystem::path& path,
                           const Error& error, const StateFileOptions& opts) {
  StateLoadProblem p;
  p.kind = kind;
  p.path = path;
  p.cause = error.render();
  // The outcome of this move decides whether the store may save later: a file still at its path
  // must not be overwritten, so a failure here makes saves_refused() true.
  auto kept = keep_aside_bad(path);
  p.kept_aside = kept.ok();
  // kept_as stays empty when the move failed, so readers test kept_aside before using it.
  if (kept) p.kept_as = *kept;
  const std::string name = shown(path.filename());
  if (p.kept_aside) {
    write_log_line("WARN", opts.log_target,
                   fmt::format("{} could not be read ({}); kept it as {} and using defaults", name,
                               p.cause, shown(p.kept_as.filename())));
  } else {
    write_log_line("WARN", opts.log_target,
                   fmt::format("{} could not be read ({}); could not keep it aside ({}): using defaults "
                               "and refusing to save over it",
                               name, p.cause, kept.error().render()));
  }
  return p;
}

}  // namespace

// Names the file by its full path, while the log line gives the bare file name. The kind matters
// only when the file was kept aside; otherwise one text serves every kind.
std::string StateLoadProblem::user_text(bool english) const {
  const std::string file = shown(path);
  if (kept_aside) {
    const std::string kept = shown(kept_as);
    if (kind == Kind::Undecodable) {
      return english ? fmt::format("{} is damaged ({}). It was kept as {} and defaults are used.",
                                   file, cause, kept)
                     : fmt::format("Soubor {} je poškozený ({}). Byl odložen jako {} a používají se "
                                   "výchozí hodnoty.",
                                   file, cause, kept);
    }
    // Unreadable and TooBig share this wording; the cause in brackets tells them apart.
    return english ? fmt::format("{} could not be read ({}). It was kept as {} and defaults are used.",
                                 file, cause, kept)
                   : fmt::format("Soubor {} nelze přečíst ({}). Byl odložen jako {} a používají se "
                                 "výchozí hodnoty.",
                                 file, cause, kept);
  }
  return english ? fmt::format("{} could not be read ({}) nor moved aside, so changes will not be saved "
                               "over it. Fix or remove the file and start the program again.",
                               file, cause)
                 : fmt::format("Soubor {} nelze přečíst ({}) ani odložit stranou, proto se do něj změny "
                               "neuloží. Opravte nebo odstraňte ho a spusťte program znovu.",
                               file, cause);
}

namespace detail {

// Each failing branch fills error and perhaps kind, then falls through to the single set_aside
// call at the end. The early returns are the cases with no problem: no file, or a text read whole.
StateRead state_read(const std::filesystem::path& path, const StateFileOptions& opts) {
  StateRead out;
  // Looked at first so that a pipe or device in its place is never opened
  // (opening a pipe would block the start-up).
  struct stat st {};
  Error error;
  StateLoadProblem::Kind kind = StateLoadProblem::Kind::Unreadable;
  // c_str() ends at the first NUL for the system call, so a path of "a", NUL, "b" would make stat
  // look at "a", a different file.
  if (has_nul(path)) {
    error = Error("path contains a NUL byte");
  } else if (::stat(path.c_str(), &st) != 0) {
    // Other errors, such as EACCES, may hide an existing file, so they go on as a problem instead
    // of passing for a first start.
    if (errno == ENOENT || errno == ENOTDIR) return out;  // nothing there to lose
    error = Error::from_errno(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // stat succeeded, so errno says nothing here and the code is supplied by hand.
    error = Error::from_errno(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    error = Error("not a regular file");
  } else {
    auto text = read_file(path, opts.max_bytes);
    if (text) {
      out.text = std::move(*text);
      return out;
    }
    // Removed between the two looks: as good as never there.
    if (text.error().sys == std::errc::no_such_file_or_directory) return out;
    // EFBIG changes the kind to TooBig; any other read failure leaves it Unreadable.
    if (text.error().sys == std::error_code(EFBIG, std::generic_category()))
      kind = StateLoadProblem::Kind::TooBig;
    error = std::move(text).error();
  }
  out.problem = set_aside(kind, path, error, opts);
  return out;
}

// Its error becomes the cause in the problem record, so the message has to be fit for both the log
// and the user.
Result<Json> state_parse(std::string_view text, const StateFileOptions& opts) {
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  Result<Json> parsed = parse_json(text, opts.json);
  if (parsed) return parsed;
  // The parser quotes the text it last read, which may be part of a secret
  // (a token cut off by a crash); the WARN line and the toast keep the rest.
  std::string message = parsed.error().render();
  // Cuts from the marker to the end: "bad value; last read: abc" becomes "bad value". A message
  // without the marker passes whole.
  if (auto at = message.find("; last read: "); at != std::string::npos) message.resize(at);
  return Error(std::move(message));
}

// Serves both a text that is no JSON and JSON the codec turned down. It moves the file, so it
// belongs after the read has finished.
StateLoadProblem state_undecodable(const std::filesystem::path& path, const Error& error,
                                   const StateFileOptions& opts) {
  return set_aside(StateLoadProblem::Kind::Undecodable, path, error, opts);
}

// StateFile returns this before the change function runs or anything is encoded, so the value in
// memory stays as it was too.
Error state_save_refused(const StateLoadProblem& problem, const StateFileOptions& opts) {
  const std::string file = shown(problem.path);
  Error e(in_english(opts)
              ? fmt::format("{} was not saved: the file there could not be read and is kept unchanged", file)
              : fmt::format("Soubor {} nebyl uložen: stávající soubor nelze přečíst, a proto zůstává "
                            "beze změny",
                            file));
  e.sys = std::make_error_code(std::errc::operation_not_permitted);
  return e;
}

// Called with the store's write lock held. The new snapshot is published only after this succeeds,
// so a failure has to come back as a Status.
Status state_write(const std::filesystem::path& path, const std::string& bytes,
                   const StateFileOptions& opts) {
  return write_file_atomic(path, bytes, opts.mode);
}

}  // namespace detail

}  // namespace zarvo
