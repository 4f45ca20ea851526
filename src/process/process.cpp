/*
 * Starts programs with posix_spawn and follows them through a pidfd until they are reaped. spawn
 * settles the environment, program and folder, makes two pipes and returns a Process that owns the
 * pidfd and the read ends. run and run_to_exit build on it: they read both pipes while
 * wait_or_limit awaits the exit or kills the group at the limit, and on an exception they kill and
 * reap the child before it leaves. The mutex in Process::Impl orders signalling against reaping,
 * so that no signal goes to a pid the child has given up.
 */
#include "process/process.hpp"

#include "core/unique_fd.hpp"
#include "core/runtime.hpp"
#include "core/module_clock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace zarvo::proc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// glibc's <sys/pidfd.h> wrappers do not link from C++ here; the system calls do.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// A pidfd stands for one process rather than a number, so a signal sent after the reap fails
// instead of reaching a newcomer with the same pid. Returns -1 with errno set on failure.
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

using Fd = UniqueFd;

// err is passed in rather than read from errno because posix_spawn returns its error. sys is put
// in the generic category, where errno values compare with std::errc.
Error start_error(const std::string& program, int err) {
  Error e = Error::from_errno(err);
  e.sys = std::error_code(err, std::generic_category());
  return std::move(e).context(fmt::format("Cannot start {}", program));
}

// The child's environment: ours with the command's assignments applied in order.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : cmd.env) {
    // The "=" belongs to the prefix: assigning PATH drops "PATH=/bin" but leaves "PATH_X=1" alone.
    std::string prefix = name + "=";
    // Dropping earlier entries first leaves one entry per assigned name, so a name assigned twice
    // ends with its last value.
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

// A bare program name is looked up in the PATH the child will have, as exec
// would; an empty PATH entry means the current folder.
Result<std::string> resolve_program(const Command& cmd, const std::vector<std::string>& env) {
  if (cmd.program.empty()) return start_error("\"\"", ENOENT);
  // c_str() would end at the embedded NUL, and a different, shorter name would be started.
  if (cmd.program.find('\0') != std::string::npos) return start_error(cmd.program, EINVAL);
  // A path is returned unchecked; posix_spawn reports it if it is missing. A relative one is
  // resolved after the child has changed to its working folder.
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  // Stands when the environment has no PATH entry. An entry "PATH=" replaces it with an empty
  // string, which the loop below searches as one empty folder name.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  // Becomes EACCES once a regular file of that name is found but not executable, and stays so
  // through later misses: "permission denied" tells more than "not found".
  int last_err = ENOENT;
  size_t start = 0;
  // The <= takes in an empty entry after a trailing colon: for "/bin:" (size 5) the second round
  // starts at 5, yields "" and tries "./name"; start is then 6 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + cmd.program;
    struct stat st {};
    // Folders usually carry the execute bit too, so access alone would accept a folder of that
    // name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_err = EACCES;
    }
    start = end + 1;
  }
  return start_error(cmd.program, last_err);
}

}  // namespace

// --- ExitStatus

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }
// Asks the predicates first because code() and signal() mean something only after them. Raw 768 (3
// << 8) gives "exit code 3"; raw 9 gives "signal 9 (Killed)".
std::string ExitStatus::describe() const {
  if (exited()) return fmt::format("exit code {}", code());
  if (signaled()) {
    // Null for a number without a description; the text then has the number alone.
    const char* name = ::sigdescr_np(signal());
    return name ? fmt::format("signal {} ({})", signal(), name) : fmt::format("signal {}", signal());
  }
  return fmt::format("wait status {}", raw);
}

// --- Pipe

struct Pipe::Impl {
  // The descriptor takes ownership of fd and closes it when the Impl is destroyed.
  explicit Impl(int fd) : desc(rt::workers().get_executor(), fd) {}
  asio::posix::stream_descriptor desc;
};

// Defaulted here, where Impl is complete, because the unique_ptr needs the full type to destroy
// it.
Pipe::Pipe() = default;
Pipe::~Pipe() = default;
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;

bool Pipe::is_open() const { return impl_ && impl_->desc.is_open(); }

rt::Task<std::size_t> Pipe::read_some(std::span<char> buf) {
  if (!is_open() || buf.empty()) co_return 0;
  boost::system::error_code ec;
  std::size_t n =
      co_await impl_->desc.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  // Thrown rather than returned as 0, or a cancelled reader would take the abort for the end of
  // the stream.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // Asio reports the end of the stream as an error code as well, so the end and a failed read both
  // arrive here.
  if (ec) co_return 0;
  co_return n;
}

// limit bounds the whole length of out, text already there included: with 100 bytes present and a
// limit of 150, at most 50 are appended.
void Pipe::read_available(std::string& out, std::size_t limit) {
  if (!is_open()) return;
  boost::system::error_code ec;
  // Without this, read_some would block on an empty pipe whose write end another process still
  // holds.
  impl_->desc.non_blocking(true, ec);
  if (ec) return;
  char buf[16 * 1024];
  while (out.size() < limit) {
    const std::size_t n = impl_->desc.read_some(asio::buffer(buf, std::min(sizeof buf, limit - out.size())), ec);
    if (ec || n == 0) break;
    out.append(buf, n);
  }
}

void Pipe::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->desc.close(ec);
}

// --- Process

struct Process::Impl final : Process::Signaller {
  // Takes ownership of the pidfd. The Impl is shared by the Process, its signallers and running
  // waits, and the pidfd closes with the last of them unless reap closed it before.
  Impl(pid_t p, int pidfd) : pid(p), pidfd_desc(rt::workers().get_executor(), pidfd) {}
  ~Impl() override {
    std::lock_guard lock(mutex);
    boost::system::error_code ec;
    pidfd_desc.close(ec);
  }

  // The reaped check and the send happen under the lock that reap holds, so the child cannot be
  // reaped between them.
  bool kill(int sig) override {
    std::lock_guard lock(mutex);
    if (reaped || !pidfd_desc.is_open()) return false;
    return pidfd_send_signal(pidfd_desc.native_handle(), sig) == 0;
  }

  bool kill_group(int sig) override {
    std::lock_guard lock(mutex);
    if (reaped || !pidfd_desc.is_open()) return false;
    // The child leads its own group (POSIX_SPAWN_SETPGROUP with 0), so the group id
    // is its pid; while the child is not reaped that id cannot name anything else.
    bool group_ok = pid > 1 && ::kill(-pid, sig) == 0;
    // Sent directly as well, so a child that moved itself to another group still gets it; one
    // still in the group may get the signal twice. Either success counts.
    bool child_ok = pidfd_send_signal(pidfd_desc.native_handle(), sig) == 0;
    return group_ok || child_ok;
  }

  // Reaps the exited (or soon exiting) child.
  std::optional<ExitStatus> reap() {
    // Held through waitpid so that no signal call runs between the reap and the flag. Signal calls
    // on other threads wait meanwhile, which is why the child should have exited or be about to.
    std::lock_guard lock(mutex);
    if (reaped) return status;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    // Set even when waitpid failed, so later calls return the empty status instead of waiting
    // again for a pid that may no longer be ours.
    reaped = true;
    boost::system::error_code ec;
    pidfd_desc.close(ec);
    if (r == pid) status = ExitStatus{st};
    return status;
  }

  pid_t pid;
  std::mutex mutex;
  asio::posix::stream_descriptor pidfd_desc;
  // Guarded by mutex, as is status. Once true, pid is just a number and must not be signalled.
  bool reaped = false;
  std::optional<ExitStatus> status;
  // The read ends until take_stdout and take_stderr move them out; whichever is not taken closes
  // with the Impl.
  std::unique_ptr<Pipe::Impl> out, err;
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

// 0 for an empty or moved-from Process. The number stays after the reap, when the system may
// already have given it to another process.
pid_t Process::pid() const { return impl_ ? impl_->pid : 0; }

Pipe Process::take_stdout() {
  Pipe p;
  if (impl_) {
    std::lock_guard lock(impl_->mutex);
    // The move leaves null behind, so a second call returns a Pipe whose is_open is false.
    p.impl_ = std::move(impl_->out);
  }
  return p;
}

Pipe Process::take_stderr() {
  Pipe p;
  if (impl_) {
    std::lock_guard lock(impl_->mutex);
    p.impl_ = std::move(impl_->err);
  }
  return p;
}

rt::Task<std::optional<ExitStatus>> Process::wait() {
  if (!impl_) co_return std::nullopt;
  // A share of its own keeps the Impl, and the descriptor awaited below, alive if the Process is
  // moved or destroyed while this coroutine is suspended.
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->reaped) co_return impl->status;
  }
  // The pidfd turns readable when the child has exited; the reap is then immediate.
  boost::system::error_code ec;
  co_await impl->pidfd_desc.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
  // Leaves before the reap, so the child stays unreaped and a later wait can still collect its
  // status.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return impl->reap();
}

std::optional<ExitStatus> Process::wait_blocking() { return impl_ ? impl_->reap() : std::nullopt; }

bool Process::kill(int sig) { return impl_ && impl_->kill(sig); }
bool Process::kill_group(int sig) { return impl_ && impl_->kill_group(sig); }

// The handle shares the Impl, so it still works after the Process is gone.
std::shared_ptr<Process::Signaller> Process::signaller() const { return impl_; }

Result<Process> spawn(const Command& cmd) {
  // env must outlive the posix_spawn call below, since envp points into its strings.
  std::vector<std::string> env = child_environment(cmd);
  auto program = resolve_program(cmd, env);
  if (!program) return std::move(program).error();
  if (!cmd.working_dir.empty()) {
    struct stat st {};
    // Checked beforehand because posix_spawn returns one error number whichever step failed, and a
    // missing folder would read as a missing program.
    int err = ::stat(cmd.working_dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) {
      Error e = Error::from_errno(err);
      e.sys = std::error_code(err, std::generic_category());
      return std::move(e).context(cmd.working_dir.string()).context(fmt::format("Cannot start {}", cmd.program));
    }
  }

  int out_fds[2], err_fds[2];
  // Close-on-exec from the start keeps these ends out of programs that other threads start at the
  // same moment; a stray write end would hold back the end of the stream.
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return start_error(cmd.program, errno);
  Fd out_r(out_fds[0]), out_w(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return start_error(cmd.program, errno);
  Fd err_r(err_fds[0]), err_w(err_fds[1]);

  std::vector<char*> argv;
  // argv[0] is the name as given, while the file executed is the resolved path. The pointers
  // borrow from cmd, which outlives the call.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Destroys both objects on whichever return is taken below.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // File actions run in the order they are added: the dup2 calls must come before the close from 3
  // up, which closes the pipes' original descriptors. dup2 also clears close-on-exec on 1 and 2,
  // so they survive the exec.
  if (!cmd.inherit_stdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  }
  // Descriptors other threads open without O_CLOEXEC must not reach the game.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.working_dir.c_str());

  // A group of its own (a terminal's Ctrl+C is not the game's), our ignored or
  // blocked signals not inherited.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, unlike handlers, so they are reset by name.
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The attributes set above take effect only through these flags; a new attribute needs its flag
  // here too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return start_error(cmd.program, rc);
  // As long as we hold a write end ourselves, the readers would see no end of the stream after the
  // child exits.
  out_w.reset();
  err_w.reset();

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Saved first, since kill and waitpid may overwrite errno.
    int err = errno;
    // Unreaped, the pid is still ours alone: safe to signal and reap here.
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return start_error(cmd.program, err);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  Process proc;
  proc.impl_ = std::make_shared<Process::Impl>(pid, pidfd);
  // release gives up the Fd's ownership, so the descriptor is closed once, by the Pipe's Impl.
  proc.impl_->out = std::make_unique<Pipe::Impl>(out_r.release());
  proc.impl_->err = std::make_unique<Pipe::Impl>(err_r.release());
  return proc;
}

// --- run

namespace {

rt::Task<void> read_tail(Pipe pipe, std::string& tail, std::size_t keep) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    std::size_t n = co_await pipe.read_some(buf);
    if (n == 0) break;
    tail.append(buf.data(), n);
    // Trimming late avoids moving the text on each read: with keep 65536 and a buffer of 16384,
    // nothing is erased until the tail passes 147456 bytes, and then the last 65536 stay.
    if (tail.size() > 2 * keep + buf.size()) tail.erase(0, tail.size() - keep);
  }
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
}

// True when the limit passed and the group was killed. The result goes into status, so proc, clock
// and status must outlive the await.
rt::Task<bool> wait_or_limit(Process& proc, std::optional<std::chrono::milliseconds> limit, Clock& clock,
                             std::optional<ExitStatus>& status) {
  if (!limit) {
    status = co_await proc.wait();
    co_return false;
  }
  auto exited = proc.wait();
  auto limit_passed = rt::sleep_for(clock, *limit);
  // The first to finish cancels the other. Index 0 is the exit; a cancelled wait has not reaped
  // the child.
  auto first = co_await (std::move(exited) || std::move(limit_passed));
  if (first.index() == 0) {
    status = std::get<0>(first);
    co_return false;
  }
  proc.kill_group(SIGKILL);
  // Waits anew for the killed child, so that it is reaped and status says how it ended.
  status = co_await proc.wait();
  co_return true;
}

}  // namespace

namespace {

rt::Task<Result<RunResult>> run_here(Command cmd, RunLimits limits) {
  auto started = spawn(cmd);
  if (!started) co_return std::move(started).error();
  Process proc = std::move(*started);
  RunResult result;
  try {
    // Named first: g++ 12 destroys owning temporaries of a co_await expression twice.
    Pipe out = proc.take_stdout();
    Pipe err = proc.take_stderr();
    // The branches write into result through references, so it is declared before the try and
    // lives in this frame until they have finished.
    auto read_out = read_tail(std::move(out), result.stdout_tail, limits.tail_bytes);
    auto read_err = read_tail(std::move(err), result.stderr_tail, limits.tail_bytes);
    auto waiting = wait_or_limit(proc, limits.time_limit, limits.clock ? *limits.clock : real_clock(), result.status);
    // && completes when both pipes have ended and the child has exited. After an exit within the
    // limit no timer is left, and a helper that still holds a pipe keeps this waiting.
    bool timed_out = co_await (std::move(read_out) && std::move(read_err) && std::move(waiting));
    result.timed_out = timed_out;
  } catch (const asio::multiple_exceptions& e) {
    // Cancelled while the child runs: every branch ended with the same abort,
    // nested one group per operator.
    proc.kill_group(SIGKILL);
    // A handler cannot co_await, so the reap blocks; after SIGKILL it should be short.
    proc.wait_blocking();
    std::exception_ptr first = e.first_exception();
    // Unwraps one group per round. The loop ends by a throw: the first exception that is not a
    // group escapes to the caller.
    for (;;) {
      try {
        std::rethrow_exception(first);
      } catch (const asio::multiple_exceptions& inner) {
        first = inner.first_exception();
      }
    }
  } catch (...) {
    // Cancelled (or failed) while the child runs: it must not outlive the caller.
    proc.kill_group(SIGKILL);
    proc.wait_blocking();
    throw;
  }
  co_return result;
}

// Reads into tail until the pipe ends or the caller is cancelled; the pipe
// stays the caller's.
rt::Task<void> read_into(Pipe& pipe, std::string& tail, std::size_t keep) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    std::size_t n = co_await pipe.read_some(buf);
    if (n == 0) co_return;
    tail.append(buf.data(), n);
    // Leaves up to 2 * keep plus one buffer in tail, because a cancelled read gets no chance to
    // trim at the end; the caller cuts it to size.
    if (tail.size() > 2 * keep + buf.size()) tail.erase(0, tail.size() - keep);
  }
}

rt::Task<Result<RunResult>> run_to_exit_here(Command cmd, RunLimits limits) {
  auto started = spawn(cmd);
  if (!started) co_return std::move(started).error();
  Process proc = std::move(*started);
  RunResult result;
  // Declared outside the try because they are read once more after the child has ended.
  Pipe out = proc.take_stdout();
  Pipe err = proc.take_stderr();
  try {
    // The reads keep the pipes from filling while the child runs; its exit
    // ends them, and what they had not taken yet is read after.
    auto read_out = read_into(out, result.stdout_tail, limits.tail_bytes);
    auto read_err = read_into(err, result.stderr_tail, limits.tail_bytes);
    auto waiting = wait_or_limit(proc, limits.time_limit, limits.clock ? *limits.clock : real_clock(), result.status);
    auto first = co_await ((std::move(read_out) && std::move(read_err)) || std::move(waiting));
    // The finished reads cancelled the wait before it had to reap, so it is started again; if the
    // child was reaped after all, wait returns the stored status.
    if (first.index() == 0) {
      // Both pipes ended first: nothing holds them, the exit follows.
      auto exiting = wait_or_limit(proc, limits.time_limit, limits.clock ? *limits.clock : real_clock(), result.status);
      result.timed_out = co_await std::move(exiting);
    } else {
      result.timed_out = std::get<1>(first);
    }
  } catch (...) {
    proc.kill_group(SIGKILL);
    proc.wait_blocking();
    throw;
  }
  // The limit counts the text already there, hence the sum: up to tail_bytes more is taken. This
  // does not wait, even if a helper still holds the write end.
  out.read_available(result.stdout_tail, result.stdout_tail.size() + limits.tail_bytes);
  err.read_available(result.stderr_tail, result.stderr_tail.size() + limits.tail_bytes);
  for (std::string* tail : {&result.stdout_tail, &result.stderr_tail})
    if (tail->size() > limits.tail_bytes) tail->erase(0, tail->size() - limits.tail_bytes);
  co_return result;
}

}  // namespace

// The pipes, the exit and the limit are awaited together (&&, ||).
rt::Task<Result<RunResult>> run(Command cmd, RunLimits limits) {
  // Named for the g++ 12 reason given in run_here. The coroutine takes cmd and limits by value, so
  // it does not depend on the caller's objects.
  auto body = run_here(std::move(cmd), limits);
  co_return co_await rt::on_own_strand(std::move(body));
}

rt::Task<Result<RunResult>> run_to_exit(Command cmd, RunLimits limits) {
  auto body = run_to_exit_here(std::move(cmd), limits);
  co_return co_await rt::on_own_strand(std::move(body));
}

}  // namespace zarvo::proc
