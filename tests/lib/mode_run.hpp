#pragma once
// Runs the real start-up road (the probe program) in a process of its own
// with the given arguments, in a test home, and keeps what it printed and how
// it ended. Log lines on standard error and progress lines on standard output
// are set aside, so a test compares a mode's own lines.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "support/temp_home.hpp"
#include "support/text_lines.hpp"

namespace zarvo::test {

struct ModeRun {
  int status = -1;
  std::string out, err;
  // The mode's own lines: no log lines, no progress lines.
  std::vector<std::string> out_lines, err_lines;
  // Every line of standard error, log lines included.
  std::vector<std::string> all_err;
};

// "[12:34:56.789 LEVEL target] ..."
inline bool is_log_line(const std::string& l) {
  return l.size() > 14 && l[0] == '[' && l[3] == ':' && l[6] == ':' && l[9] == '.' && l[13] == ' ';
}

// "[task] label done/total"
inline bool is_progress_line(const std::string& l) {
  if (l.empty() || l[0] != '[') return false;
  const size_t close = l.find("] ");
  const size_t slash = l.rfind('/');
  if (close == std::string::npos || slash == std::string::npos || slash < close) return false;
  const size_t blank = l.rfind(' ');
  if (blank == std::string::npos || blank > slash) return false;
  for (size_t i = blank + 1; i < l.size(); ++i)
    if (i != slash && (l[i] < '0' || l[i] > '9')) return false;
  return true;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// env: extra NAME=value settings of the child.
inline ModeRun run_mode(const TempHome& home, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  static int n = 0;
  const auto out_file = home.root() / ("out-" + std::to_string(++n) + ".txt");
  const auto err_file = home.root() / ("err-" + std::to_string(n) + ".txt");
  std::string cmd = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u ZARVO_ENDPOINTS_FILE -u VQ_WORLD -u VQ_HOLD -u VQ_KEEP";
  cmd += " HOME=" + shell_quote(home.home().string()) + " ZARVO_NO_MIGRATE=1";
  for (const auto& [k, v] : env) cmd += " " + k + "=" + shell_quote(v);
  cmd += " " + std::string(ZARVO_STARTUP_PROBE);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " </dev/null >" + shell_quote(out_file.string()) + " 2>" + shell_quote(err_file.string());
  ModeRun r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = read_file(out_file).value_or("");
  r.err = read_file(err_file).value_or("");
  for (auto& l : split_lines(r.out))
    if (!is_progress_line(l)) r.out_lines.push_back(std::move(l));
  r.all_err = split_lines(r.err);
  for (const auto& l : r.all_err)
    if (!is_log_line(l)) r.err_lines.push_back(l);
  return r;
}

}  // namespace zarvo::test
