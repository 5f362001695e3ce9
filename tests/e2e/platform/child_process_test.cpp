// The process toolkit against real children: small shell scripts in a temporary home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/posix/child_process.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Runs small shell scripts as real child processes and checks what ChildProcess reports about them
// and leaves behind. script writes an executable file into the test's TempDir, start spawns it,
// and capture or wait then ends by exit, deadline, output cap or stop request. The other helpers
// look at processes from outside, through signal 0 and /proc, so a kill is checked against the
// kernel and not against the object's own word.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body, 0700);
  return path.string();
}

// The child gets PATH and no other variable, which is enough for its scripts to find sleep. A
// failed spawn throws, so the test ends there with an error.
ChildProcess start(const std::string& program, SpawnOutput output = SpawnOutput::Pipes) {
  auto child = ChildProcess::spawn({program, {program}, {"PATH=/usr/bin:/bin"}, output});
  if (!child) throw std::runtime_error("spawn failed");
  return std::move(*child);
}

// Signal 0 delivers nothing and tests only that the pid exists, which a zombie also passes, so the
// state letter is read too. The command name in the stat line may itself hold a ')', hence the
// search from the end: in "123 (sh) S" the last ')' is at 7 and the state at 9.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// The wait ends at two bytes, one digit and the newline. A file the shell has created but not yet
// filled counts as 1 and is waited for.
pid_t pid_in(const std::filesystem::path& file) {
  std::error_code ec;  // a missing file has size -1, so +1 makes it 0
  for (int i = 0; i < 500 && (std::filesystem::file_size(file, ec) + 1) < 3; ++i) std::this_thread::sleep_for(10ms);
  return static_cast<pid_t>(std::stol(read_file(file)));
}

TEST(ChildProcess, CaptureEndsEachWay) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t cap;
    CaptureEnd end;
    std::size_t bytes;  // kept over both streams, when finished
  };
  // The cap counts both streams together: 4 + 4 bytes fit in 8, while 4 + 5 do not.
  const Case cases[] = {
      {"both streams to their end", "printf out; printf err >&2; exit 4\n", 64, CaptureEnd::Finished, 6},
      {"exactly the cap over both streams", "printf 1234; printf 5678 >&2\n", 8, CaptureEnd::Finished, 8},
      {"one byte over the cap", "printf 1234; printf 56789 >&2; sleep 30\n", 8, CaptureEnd::OutputTooLarge, 0},
      {"still running at the deadline", "sleep 30\n", 64, CaptureEnd::DeadlinePassed, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(script(dir, "child", c.body));
    const auto began = Clock::now();
    auto run = child.capture(began + 600ms, c.cap);
    EXPECT_EQ(run.end, c.end);
    EXPECT_TRUE(child.reaped());
    EXPECT_LT(Clock::now() - began, 5s);
    if (c.end == CaptureEnd::Finished) {
      EXPECT_EQ(run.stdout_bytes.size() + run.stderr_bytes.size(), c.bytes);
    }
  }
  // The loop above only adds up sizes; this run checks that the streams stay apart and the exit
  // code survives.
  auto child = start(script(dir, "child", "printf out; printf err >&2; exit 4\n"));
  auto run = child.capture(Clock::now() + 10s, 64);
  EXPECT_EQ(run.stdout_bytes, "out");
  EXPECT_EQ(run.stderr_bytes, "err");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 4);
}

// A caller that quits ends a run at once: the wait wakes, and the whole group goes.
TEST(ChildProcess, StopRequestKillsTheGroupWithoutWaitingForTheDeadline) {
  TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capture" : "wait");
    // A file left from the first round would hand pid_in the old, dead grandchild.
    std::filesystem::remove(pid_file);
    auto child = start(script(dir, "child", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n"));
    std::stop_source stop;
    // Read before the quit thread starts, so the stop cannot come before the grandchild exists.
    const pid_t grandchild = pid_in(pid_file);
    std::jthread quit([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const auto began = Clock::now();
    if (capture) {
      EXPECT_EQ(child.capture(began + 60s, 1024, stop.get_token()).end, CaptureEnd::Stopped);
    } else {
      // Unlike capture, a stopped wait leaves the killing to its caller.
      EXPECT_EQ(child.wait(began + 60s, stop.get_token()).end, WaitEnd::Stopped);
      child.kill_group();
    }
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_TRUE(child.reaped());
    EXPECT_TRUE(ends_soon(grandchild));
  }
}

TEST(ChildProcess, WaitReportsTheExitOrTheDeadline) {
  TempDir dir;
  auto quick = start(script(dir, "quick", "exit 7\n"), SpawnOutput::Null);
  auto done = quick.wait(Clock::now() + 10s);
  ASSERT_EQ(done.end, WaitEnd::Exited);
  EXPECT_EQ(WEXITSTATUS(done.status), 7);

  auto slow = start(script(dir, "slow", "sleep 30\n"), SpawnOutput::Null);
  // Kept now, because slow is moved from below.
  const pid_t pid = slow.pid();
  EXPECT_EQ(slow.wait(Clock::now() + 100ms).end, WaitEnd::DeadlinePassed);
  EXPECT_TRUE(alive(pid));
  { ChildProcess dropped = std::move(slow); }  // dropping an unreaped child ends it
  EXPECT_FALSE(alive(pid));
}

TEST(ChildProcess, ChildLeftRunningIsNotKilled) {
  TempDir dir;
  auto child = start(script(dir, "child", "sleep 0.3\n"), SpawnOutput::Null);
  const pid_t pid = child.pid();
  EXPECT_EQ(child.wait(Clock::now() + 20ms).end, WaitEnd::DeadlinePassed);
  std::move(child).leave_running();
  EXPECT_TRUE(alive(pid));
  // It ends on its own and is reaped, not left a zombie.
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // A plain kill and not alive(), which would take a zombie for ended.
  EXPECT_NE(::kill(pid, 0), 0);
}

// A failed exec comes back from spawn itself as the errno value, not as a child with an exit code.
TEST(ChildProcess, MissingProgramIsAnErrorNumber) {
  auto child = ChildProcess::spawn({"/nonexistent/program", {"/nonexistent/program"}, {}, SpawnOutput::Pipes});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ENOENT);
}

}  // namespace
}  // namespace tavik
