#pragma once
// The one way this program starts another program. posix_spawn with argv only
// (never a shell), in a process group of its own, standard input on /dev/null,
// standard output and error on pipes, and no other descriptor of ours: the
// child closes every descriptor from 3 up before it runs the program. Its exit
// is awaited through a pidfd on the run time, and it is signalled through that
// pidfd (or its group, whose id is its own pid), never through a pid that might
// have been reused and never through a pid <= 0.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zarvo {
class Clock;
}

namespace zarvo::proc {

struct Command {
  // A path, or a bare name looked up in the PATH of the child's environment.
  std::string program;
  // argv[1...]; argv[0] is the program as given.
  std::vector<std::string> args;
  // Empty: the launcher's own working folder.
  std::filesystem::path working_dir;
  // Added to (or replacing, by name) the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // The child shares our standard input, output and error instead of
  // /dev/null and the pipes (a desktop program that outlives us must not die
  // writing to a pipe nobody reads); its Pipes then read nothing.
  bool inherit_stdio = false;
};

// How a process ended: the wait status as waitpid gives it.
struct ExitStatus {
  int raw = 0;
  bool exited() const;        // ended by exit(); code() is valid
  int code() const;           // 0..255
  bool signaled() const;      // ended by a signal; signal() is valid
  int signal() const;
  // "exit code 3", "signal 9 (Killed)" for log lines and error texts.
  std::string describe() const;
};

// One end of an output pipe, read on the run time.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(Pipe&&) noexcept;
  Pipe& operator=(Pipe&&) noexcept;
  bool is_open() const;
  // Reads what is there (at least one byte); 0 at the end of the stream or on a
  // read error. Honours the caller's cancellation.
  rt::Task<std::size_t> read_some(std::span<char> buf);
  // Appends what the pipe holds now without waiting for more (nothing at its
  // end); at most `limit` bytes.
  void read_available(std::string& out, std::size_t limit);
  void close();

  struct Impl;

 private:
  friend class Process;
  std::unique_ptr<Impl> impl_;
};

// A started child. Dropping the object does not kill the child; the launcher
// never kills a game when it ends. Every method may be called from any thread.
class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  // The child's id (> 0 once started).
  pid_t pid() const;

  // The output pipes, each handed out once (later calls get a closed Pipe).
  Pipe take_stdout();
  Pipe take_stderr();

  // Waits for the exit and reaps the child. None when waiting failed (the
  // status is unknown). Honours the caller's cancellation; the child is then
  // left running and may be waited for again.
  rt::Task<std::optional<ExitStatus>> wait();

  // The same on the calling thread, which it blocks (clean-up after a kill,
  // work on the blocking pool).
  std::optional<ExitStatus> wait_blocking();

  // Sends sig through the pidfd. False once the child has been reaped or when
  // the system refused.
  bool kill(int sig);
  // Sends sig to the child's process group (helpers a wrapper started go too),
  // then to the child through its pidfd.
  bool kill_group(int sig);

  // A handle that can signal the child from elsewhere (a registry) and turns
  // harmless once the child has been reaped.
  class Signaller {
   public:
    virtual ~Signaller() = default;
    virtual bool kill(int sig) = 0;
    virtual bool kill_group(int sig) = 0;
  };
  std::shared_ptr<Signaller> signaller() const;

  struct Impl;

 private:
  friend Result<Process> spawn(const Command& cmd);
  std::shared_ptr<Impl> impl_;
};

// Starts cmd. A program that is missing or not executable, or a working folder
// that is not there, is an error naming the program with the system's text,
// e.g. "Cannot start java: No such file or directory".
Result<Process> spawn(const Command& cmd);

// Running a program to its end while both pipes are read at once (no deadlock
// however much it writes to either).
struct RunLimits {
  // Killed (with its group) after this long; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // How much of the end of each stream is kept.
  std::size_t tail_bytes = 64 * 1024;
  // The clock the limit runs on; none: real time, since the child runs in
  // real time whatever clock a test fakes.
  Clock* clock = nullptr;
};

struct RunResult {
  // None when waiting failed.
  std::optional<ExitStatus> status;
  bool timed_out = false;
  std::string stdout_tail;
  std::string stderr_tail;
  // True when the status is a clean exit with code 0.
  bool success() const { return !timed_out && status && status->exited() && status->code() == 0; }
};

// Starts cmd and waits for it, reading both pipes. The start's error as it is;
// a cancellation of the caller kills the child's group, reaps it and rethrows.
rt::Task<Result<RunResult>> run(Command cmd, RunLimits limits = {});

// The same, ended by the child's own exit rather than by the end of its
// pipes: a helper it left running in the background (a clipboard tool that
// serves the selection until another program takes it) keeps the pipes open
// for as long as it lives. What the pipes hold when the child has ended is
// read; the helper is left alone.
rt::Task<Result<RunResult>> run_to_exit(Command cmd, RunLimits limits = {});

}  // namespace zarvo::proc
