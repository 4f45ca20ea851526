// The process wrapper against real children (/bin/sh scripts).
#include "core/runtime.hpp"
#include "process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/wait_until.hpp"

namespace zarvo::proc {
namespace {

namespace fs = std::filesystem;
using fixtures::run;

proc::Command sh(std::string script, std::vector<std::string> extra = {}) {
  proc::Command c{"/bin/sh", {"-c", std::move(script), "sh"}, {}, {}};
  for (auto& e : extra) c.args.push_back(std::move(e));
  return c;
}

Result<RunResult> run_cmd(Command cmd, RunLimits limits = {}) { return run(proc::run(std::move(cmd), limits)); }

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zarvo-proc-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Reads the pipe until `needle` has appeared (or the stream ended).
rt::Task<std::string> read_until(Pipe& pipe, std::string needle) {
  std::string got;
  std::vector<char> buf(4096);
  while (got.find(needle) == std::string::npos) {
    auto n = co_await pipe.read_some(buf);
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

rt::Task<std::string> read_all(Pipe pipe) {
  std::string got;
  std::vector<char> buf(4096);
  for (;;) {
    auto n = co_await pipe.read_some(buf);
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

TEST(Process, ArgumentsWorkingFolderAndEnvironmentReachTheChildAsGiven) {
  TempDir dir;
  setenv("ZARVO_PROC_INHERITED", "kept", 1);
  setenv("ZARVO_PROC_REPLACED", "old", 1);
  Command cmd = sh(R"(printf '[%s]\n' "$@"; pwd; echo "$ZARVO_PROC_INHERITED $ZARVO_PROC_REPLACED $ZARVO_PROC_NEW";)"
                   R"( readlink /proc/$$/fd/0)",
                   {"a b", "$HOME", "; echo injected", "${x}", ""});
  cmd.working_dir = dir.path;
  cmd.env = {{"ZARVO_PROC_REPLACED", "new"}, {"ZARVO_PROC_NEW", "x=y"}};
  auto r = run_cmd(cmd);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_tail, "[a b]\n[$HOME]\n[; echo injected]\n[${x}]\n[]\n" + fs::canonical(dir.path).string() +
                                "\nkept new x=y\n/dev/null\n");
  EXPECT_EQ(r->stderr_tail, "");
}

TEST(Process, ChildInheritsNoDescriptorButItsPipes) {
  // Descriptors opened without O_CLOEXEC, as another thread or a library might.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  int high = ::dup2(leaked_file, 200);
  ASSERT_GE(leaked_file, 3);
  ASSERT_EQ(high, 200);
  auto started = spawn(sh("echo ready; exec sleep 1000"));
  ::close(leaked_file);
  ::close(high);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  ASSERT_TRUE(started.ok()) << started.error().render();
  Pipe out = started->take_stdout();
  ASSERT_EQ(run(read_until(out, "ready\n")), "ready\n");
  // Looked at from outside, so the listing itself opens nothing in the child.
  // The exec of sleep holds its libraries open for a moment: a leaked
  // descriptor is one that stays.
  const fs::path fd_dir = fs::path("/proc") / std::to_string(started->pid()) / "fd";
  std::map<int, std::string> fds;
  zarvo::test::wait_until([&] {
    fds.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec) fds[std::stoi(e.path().filename().string())] = target.string();
    }
    return fds.size() == 3;
  });
  started->kill(SIGKILL);
  (void)run(started->wait());
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u) << fds[2];
  EXPECT_NE(fds[1], fds[2]);
}

TEST(Process, ExitStatusByCodeAndBySignal) {
  struct Case {
    const char* script;
    bool exited;
    int value;  // code or signal
    const char* described;
  } cases[] = {
      {"exit 0", true, 0, "exit code 0"},
      {"exit 3", true, 3, "exit code 3"},
      {"exit 255", true, 255, "exit code 255"},
      {"kill -SEGV $$", false, SIGSEGV, "signal 11 (Segmentation fault)"},
      {"kill -KILL $$", false, SIGKILL, "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_cmd(sh(c.script));
    ASSERT_TRUE(r.ok()) << r.error().render();
    ASSERT_TRUE(r->status);
    EXPECT_EQ(r->status->exited(), c.exited);
    EXPECT_EQ(r->status->signaled(), !c.exited);
    EXPECT_EQ(c.exited ? r->status->code() : r->status->signal(), c.value);
    EXPECT_EQ(r->status->describe(), c.described);
    EXPECT_EQ(r->success(), c.exited && c.value == 0);
  }
}

TEST(Process, StartFailuresNameTheProgramWithTheSystemText) {
  TempDir dir;
  std::ofstream(dir.path / "not-executable") << "#!/bin/sh\n";
  fs::create_directories(dir.path / "folder");
  struct Case {
    Command cmd;
    std::string text;
  } cases[] = {
      {{"zarvo-no-such-program", {}, {}, {}}, "Cannot start zarvo-no-such-program: No such file or directory"},
      {{(dir.path / "missing").string(), {}, {}, {}},
       "Cannot start " + (dir.path / "missing").string() + ": No such file or directory"},
      {{(dir.path / "not-executable").string(), {}, {}, {}},
       "Cannot start " + (dir.path / "not-executable").string() + ": Permission denied"},
      {{(dir.path / "folder").string(), {}, {}, {}},
       "Cannot start " + (dir.path / "folder").string() + ": Permission denied"},
      {{"/bin/sh", {}, dir.path / "gone", {}},
       "Cannot start /bin/sh: " + (dir.path / "gone").string() + ": No such file or directory"},
      // A bare name is looked up in the child's PATH, not the launcher's.
      {{"sh", {}, {}, {{"PATH", dir.path.string()}}}, "Cannot start sh: No such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd.program);
    auto r = spawn(c.cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.text);
    auto ran = run_cmd(c.cmd);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().render(), c.text);
  }
}

TEST(Process, LargeOutputOnBothPipesAtOnceDoesNotDeadlock) {
  // Both streams far beyond a pipe's 64 KiB, written at the same time: a reader
  // that drained one stream before the other would hang here.
  auto r = run_cmd(sh("(head -c 3000000 /dev/zero | tr '\\0' o; echo END-OUT) & "
                      "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo END-ERR >&2; wait"),
                   RunLimits{std::nullopt, 1000});
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_TRUE(r->success());
  ASSERT_EQ(r->stdout_tail.size(), 1000u);
  ASSERT_EQ(r->stderr_tail.size(), 1000u);
  EXPECT_EQ(r->stdout_tail, std::string(992, 'o') + "END-OUT\n");
  EXPECT_EQ(r->stderr_tail, std::string(992, 'e') + "END-ERR\n");
}

// A helper left running in the background (as a clipboard tool serves its
// selection) keeps the pipes open: the run ends with the child's own exit,
// with what the pipes held by then, and leaves the helper alone.
TEST(Process, RunToExitEndsWithTheChildNotWithAHelperHoldingItsPipes) {
  TempDir dir;
  const fs::path pid_file = dir.path / "helper.pid";
  struct Case {
    std::string script;
    int code;
    std::string out, err;
  } cases[] = {
      {"(sleep 120) & echo $! > '" + pid_file.string() + "'; echo said; echo why >&2; exit 3", 3, "said\n", "why\n"},
      // Much more than a pipe holds, written before the exit.
      {"(sleep 120) & echo $! > '" + pid_file.string() + "'; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 0", 0, "",
       std::string(1000, 'e')},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto r = run(proc::run_to_exit(sh(c.script), RunLimits{std::nullopt, 1000}));
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    ASSERT_TRUE(r->status && r->status->exited());
    EXPECT_EQ(r->status->code(), c.code);
    EXPECT_EQ(r->stdout_tail, c.out);
    EXPECT_EQ(r->stderr_tail, c.err);
    std::ifstream in(pid_file);
    pid_t helper = 0;
    in >> helper;
    ASSERT_GT(helper, 0);
    EXPECT_EQ(::kill(helper, 0), 0) << "the helper was ended";
    ::kill(helper, SIGKILL);
  }
  // Without a helper it ends like run().
  auto plain = run(proc::run_to_exit(sh("echo done")));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->success());
  EXPECT_EQ(plain->stdout_tail, "done\n");
  EXPECT_FALSE(run(proc::run_to_exit(Command{"/no/such/program", {}, {}, {}})).ok());
}

TEST(Process, KillThroughThePidfdAndTheGroup) {
  // The child and a helper it started (holding the output pipe, as a wrapper's
  // child would): killing the group ends both, so the output reaches its end.
  auto started = spawn(sh("sleep 1000 & echo ready; wait"));
  ASSERT_TRUE(started.ok()) << started.error().render();
  Process p = std::move(*started);
  EXPECT_GT(p.pid(), 1);
  Pipe out = p.take_stdout();
  EXPECT_FALSE(p.take_stdout().is_open());
  EXPECT_EQ(run(read_until(out, "ready\n")), "ready\n");
  auto signaller = p.signaller();
  EXPECT_TRUE(signaller->kill_group(SIGKILL));
  EXPECT_EQ(run(read_all(std::move(out))), "");
  auto status = run(p.wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled());
  EXPECT_EQ(status->signal(), SIGKILL);
  // Reaped: the pid may belong to anyone now, so nothing is signalled.
  EXPECT_FALSE(signaller->kill(SIGKILL));
  EXPECT_FALSE(signaller->kill_group(SIGKILL));
  EXPECT_FALSE(p.kill(SIGTERM));
  // A second wait gives the same status.
  auto again = run(p.wait());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw, status->raw);

  auto single = spawn(sh("echo ready; exec sleep 1000"));
  ASSERT_TRUE(single.ok());
  Pipe out2 = single->take_stdout();
  EXPECT_EQ(run(read_until(out2, "ready\n")), "ready\n");
  EXPECT_TRUE(single->kill(SIGTERM));
  auto st2 = run(single->wait());
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->signal(), SIGTERM);
}

TEST(Process, TimeLimitKillsTheChild) {
  FakeClock fake;
  auto r = run_cmd(sh("echo started; exec sleep 1000"), RunLimits{std::chrono::hours(1), 1024, &fake});
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->signaled());
  EXPECT_GE(fake.slept(), std::chrono::hours(1));

  // Within its limit a program finishes as usual.
  auto quick = run_cmd(sh("echo done"), RunLimits{std::chrono::minutes(5), 1024});
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(quick->timed_out);
  EXPECT_TRUE(quick->success());
  EXPECT_EQ(quick->stdout_tail, "done\n");
}

// A limit given no clock runs in real time, as the child does: it ends a child
// that outlives it, and only once that much real time has passed.
TEST(Process, ALimitWithoutAClockRunsInRealTime) {
  const auto limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_cmd(sh("echo started; exec sleep 1000"), RunLimits{limit, 1024});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_TRUE(r->timed_out);
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->signaled());
  EXPECT_GE(took, limit);
}

TEST(Process, CancellingTheCallerKillsAndReapsTheChild) {
  TempDir dir;
  auto pid_file = dir.path / "pid";
  rt::asio::cancellation_signal cancel;
  auto strand = rt::asio::make_strand(rt::workers());
  auto fut = rt::asio::co_spawn(
      strand,
      [](Command c) -> rt::Task<bool> { co_return (co_await proc::run(std::move(c))).ok(); }(
          sh("echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec sleep 1000", {pid_file.string()})),
      rt::asio::bind_cancellation_slot(cancel.slot(), rt::asio::use_future));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 1);
  // The cancellation is emitted on the task's strand, as a job does.
  rt::asio::post(strand, [&] { cancel.emit(rt::asio::cancellation_type::terminal); });
  EXPECT_THROW(fut.get(), boost::system::system_error);
  // Killed and reaped: the pid names no process of ours any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace zarvo::proc
