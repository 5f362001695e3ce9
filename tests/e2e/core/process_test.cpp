// The Core command runner against real child processes: small shell scripts in a temporary home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <thread>

#include "core/process.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The mode 0700 and the `#!/bin/sh` line let the file be executed directly as the Core program.
// The body brings its own newlines, and a second call with the same name replaces the script, as
// the loop over the limit cases relies on.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body, 0700);
  return path;
}

// The settings keep only a pointer to the environment, so `env` must outlive every run that uses
// them.
CoreRunSettings fast_settings(const Environment& env) {
  CoreRunSettings settings;
  settings.env = &env;
  settings.self_executable = "/opt/tavik/qen-tavik-desktop";
  settings.timing.poll_interval = 2ms;
  settings.timing.reader_grace = 300ms;
  return settings;
}

// Signal 0 only tests that the pid exists, and a killed process that nobody has reaped still
// passes that test. The state letter in /proc tells the two apart: Z counts as dead.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain `)`, so the last one is taken.
  // In `123 (sleep) S 1` it is at index 10 and the state at 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

TEST(CoreRunner, OutputLimitCountsBothStreams) {
  struct Case {
    const char* name;
    long out_bytes;
    long err_bytes;
    bool too_large;
  };
  // The limit is 2 MiB (2,097,152 bytes) for both streams together. In the third case each stream
  // stays below it, but the sum is 3,145,728; in the fourth, twice 1,048,576 lands exactly on it
  // and still passes.
  const Case cases[] = {
      {"exactly the limit", 2'097'152, 0, false},
      {"one byte over", 2'097'153, 0, true},
      {"split over both streams", 1'572'864, 1'572'864, true},
      {"both streams within the limit", 1'048'576, 1'048'576, false},
  };
  TempDir dir;
  MapEnvironment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = script(dir, "core", "head -c " + std::to_string(c.out_bytes) + " /dev/zero\nhead -c " +
                                        std::to_string(c.err_bytes) + " /dev/zero >&2\n");
    auto result = run_core_command(core, {}, 20s, {}, fast_settings(env));
    if (c.too_large) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::output_too_large());
    } else {
      ASSERT_TRUE(result) << core_error_code(result.error());
      EXPECT_EQ(result->stdout_bytes.size(), static_cast<std::size_t>(c.out_bytes));
      EXPECT_EQ(result->stderr_bytes.size(), static_cast<std::size_t>(c.err_bytes));
      EXPECT_EQ(result->status, 0);
    }
  }
}

TEST(CoreRunner, ExitStatusAndBytesComeBackUnchanged) {
  TempDir dir;
  MapEnvironment env;
  auto core = script(dir, "core", "printf 'a\\377b'\necho oops >&2\nexit 3\n");
  auto result = run_core_command(core, {}, 20s, {}, fast_settings(env));
  // A nonzero exit is still a result, not an error; judging the status is left to the caller.
  ASSERT_TRUE(result);
  // The literal is split because `\xffb` would be read as one hex escape. Byte 0xFF is never valid
  // UTF-8, so this also shows that output is not decoded.
  EXPECT_EQ(result->stdout_bytes, std::string("a\xff" "b"));
  EXPECT_EQ(result->stderr_bytes, "oops\n");
  ASSERT_TRUE(WIFEXITED(result->status));
  EXPECT_EQ(WEXITSTATUS(result->status), 3);
}

TEST(CoreRunner, ArgumentsArePassedWithoutAShell) {
  TempDir dir;
  MapEnvironment env;
  // The brackets make argument boundaries visible: `a b` stays one argument, `$(echo x)` is not
  // expanded, and the empty string still arrives as `[]`.
  auto core = script(dir, "core", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  auto result = run_core_command(core, {"desktop", "a b", "$(echo x)", ""}, 20s, {}, fast_settings(env));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_bytes, "[desktop][a b][$(echo x)][]");
}

TEST(CoreRunner, DeadlineKillsTheWholeGroup) {
  TempDir dir;
  MapEnvironment env;
  auto pid_file = dir / "grandchild.pid";
  // A non-interactive shell starts background jobs in its own process group, so `sleep` belongs to
  // the group to be killed. `wait` keeps the shell running until the deadline.
  auto core = script(dir, "core", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  auto result = run_core_command(core, {}, 500ms, {}, fast_settings(env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::timeout());
  auto grandchild = static_cast<pid_t>(std::stol(read_file(pid_file)));
  // The grandchild was killed with the group; init may take a moment to reap it.
  for (int i = 0; i < 500 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(CoreRunner, StopRequestEndsTheRunAndKillsTheWholeGroup) {
  TempDir dir;
  MapEnvironment env;
  auto pid_file = dir / "grandchild.pid";
  auto core = script(dir, "core", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  std::stop_source quit;
  auto settings = fast_settings(env);
  settings.stop = quit.get_token();
  std::jthread quitter([&] {
    std::error_code ec;  // a missing file has size -1, so +1 makes it 0
    // Stopping waits until the pid has been written, since the test reads it afterwards. The
    // redirection creates an empty file first (0 + 1 = 1, keep waiting); a digit and a newline
    // give 2 + 1 = 3 and end the loop.
    for (int i = 0; i < 500 && (std::filesystem::file_size(pid_file, ec) + 1) < 3; ++i) std::this_thread::sleep_for(10ms);
    quit.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto result = run_core_command(core, {}, 60s, {}, settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::command_failed(std::string(kCoreRunStoppedText)));
  // The quitter waits about 5s at most, so 10s leaves room for it yet stays far below the 60s
  // deadline and the 60s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto grandchild = static_cast<pid_t>(std::stol(read_file(pid_file)));
  for (int i = 0; i < 500 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(CoreRunner, GrandchildHoldingThePipePastTheDeadlineIsATimeout) {
  TempDir dir;
  MapEnvironment env;
  auto pid_file = dir / "grandchild.pid";
  // The child exits at once; its grandchild, outside the group, keeps standard output open.
  auto core = script(dir, "core", "setsid sleep 60 &\necho $! > '" + pid_file.string() + "'\nexit 0\n");
  auto result = run_core_command(core, {}, 400ms, {}, fast_settings(env));
  ASSERT_FALSE(result);
  // Although the child exited with 0, the run counts as finished only once its output ends.
  // `setsid` put the sleeper out of reach of a group kill, so the test has to kill it itself.
  EXPECT_EQ(result.error(), CoreError::timeout());
  ::kill(static_cast<pid_t>(std::stol(read_file(pid_file))), SIGKILL);
}

TEST(CoreRunner, MissingProgramIsCommandFailedWithTheDefaultText) {
  TempDir dir;
  MapEnvironment env;
  auto result = run_core_command(dir / "absent", {}, 5s, {}, fast_settings(env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::command_failed(core_action_failure_text()));
  EXPECT_EQ(core_action_failure_text().size(), 100u);
}

TEST(CoreRunner, ChildSeesTheDesktopVariablesAndNothingInherited) {
  TempDir dir;
  // A descriptor of ours without close-on-exec must still not reach the Core.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // The descriptor's number travels in `LEAK`, so the script can look for it under its own /proc
  // entry.
  MapEnvironment env(MapEnvironment::Vars{{"PATH", "/usr/bin:/bin"}, {"KEEP", "kept"}, {"LEAK", std::to_string(leak)}});
  auto core = script(dir, "core",
                     "echo \"$QEN_TAVIK_DESKTOP|$QEN_TAVIK_DESKTOP_RUNTIME_OWNER|$QEN_TAVIK_DESKTOP_HOOK_PROXY|$KEEP|$EXTRA\"\n"
                     "[ -e /proc/$$/fd/$LEAK ] && echo leaked >&2\n"
                     "read line; echo \"stdin:$line\"\n");
  // `QEN_TAVIK_DESKTOP` is passed as 0 here and must arrive as 0: variables given for a run win
  // over the runner's own.
  auto result = run_core_command(core, {}, 20s, {{"EXTRA", "x"}, {"QEN_TAVIK_DESKTOP", "0"}}, fast_settings(env));
  ::close(leak);
  ASSERT_TRUE(result);
  auto canonical = std::filesystem::canonical(core).string();
  // The empty text after `stdin:` shows that `read` met end of input at once instead of waiting on
  // the test's own input.
  EXPECT_EQ(result->stdout_bytes, "0|" + canonical + "|/opt/tavik/qen-tavik-desktop|kept|x\nstdin:\n");
  EXPECT_EQ(result->stderr_bytes, "");
}

TEST(CoreRunner, SignalDispositionsAreResetInTheChild) {
  TempDir dir;
  MapEnvironment env;
  auto core = script(dir, "core", "sed -n 's/^SigIgn:\\t//p' /proc/$$/status\n");
  // Exec resets caught signals to their default but keeps ignored ones ignored, so an ignored
  // signal is the case that needs an explicit reset. The old disposition is restored before the
  // first assertion, so a failure cannot leave SIGUSR2 ignored for later tests.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previous);
  auto result = run_core_command(core, {}, 20s, {}, fast_settings(env));
  ::sigaction(SIGUSR2, &previous, nullptr);
  ASSERT_TRUE(result);
  auto ignored = std::stoull(result->stdout_bytes, nullptr, 16);
  // Signal n is bit n - 1 of the hexadecimal mask: where SIGUSR2 is 12, that is bit 11, or 0x800.
  // Other ignored signals do not matter here.
  EXPECT_EQ(ignored & (1ULL << (SIGUSR2 - 1)), 0u) << result->stdout_bytes;
}

}  // namespace
}  // namespace tavik
