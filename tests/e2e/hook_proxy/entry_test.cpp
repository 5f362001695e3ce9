/*
 * Starts the built executable as a child process and checks how its arguments choose between the
 * desktop application and the hook proxy mode, and which exit code and output come back. Exit 101
 * marks a desktop start, 125 a failure of the proxy mode itself. Runs with ordinary streams go
 * through run_process or run_proxy, while run_with_descriptors forks by itself because it has to
 * close standard input or break standard output. CoreHome supplies the configuration text, and a
 * home on which serve() was not called leads to the fail-safe answer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "e2e/hook_proxy/hook_proxy_fixture.h"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;

// A copy of the executable with no desktop companion beside it: entering the desktop mode then ends
// at once with exit 101, which tells the two modes apart without starting a window.
class LoneExecutable {
 public:
  LoneExecutable() : path_(dir_ / "qen-tavik-desktop") { fs::copy_file(executable_path(), path_); }
  std::string path() const { return path_.string(); }

 private:
  // Must stay declared before path_, whose initializer already uses it.
  TempDir dir_;
  fs::path path_;
};

TEST(HookProxyEntryE2e, ArgumentsThatStartTheDesktopApplication) {
  LoneExecutable exe;
  // The flag has to match byte for byte: a trailing space, other letter case or a stray 0xFF byte
  // makes it an ordinary argument, and the "{}" after it is then not read as a configuration.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no arguments", {}},
      {"unrelated argument", {"--version"}},
      {"flag with a trailing space", {"__tavik-hook-proxy ", "{}"}},
      {"flag in other letter case", {"__TAVIK-HOOK-PROXY", "{}"}},
      {"flag not UTF-8", {"__tavik-hook-proxy\xFF", "{}"}},
      {"deep link", {"qen-tavik-desktop://claim?code=1"}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> argv = {exe.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.err.find("QEN Tavik Desktop failed to start"), std::string::npos);
  }
}

TEST(HookProxyEntryE2e, FailuresOfTheModeExit125Silently) {
  CoreHome home;
  const std::string valid = home.config("pi");
  // The 22 characters replaced are exactly "frozen_launcher":true with its quotes. If CoreHome
  // stopped writing that text, find would return npos and replace would throw instead of testing
  // an unchanged configuration.
  const std::string no_frozen = std::string(valid).replace(valid.find("\"frozen_launcher\":true"), 22,
                                                           "\"frozen_launcher\":false");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  // Where it can, a case departs from a valid call in one point. The non-UTF-8 one cuts off the
  // closing brace and appends a member whose key is the byte 0xFF; the last one sends 1048577
  // bytes, one more than BoundaryInputsProceed shows to be accepted.
  const std::vector<Case> cases = {
      {"flag alone", {}, ""},
      {"two configurations", {valid, valid}, ""},
      {"configuration not UTF-8", {valid.substr(0, valid.size() - 1) + ",\"\xFF\":1}"}, ""},
      {"configuration not JSON", {"tavik"}, ""},
      {"frozen launcher false", {no_frozen}, ""},
      {"timeout out of range", {home.config("pi", "120.000001")}, ""},
      {"timeout as text", {home.config("pi", "\"30\"")}, ""},
      {"unknown harness", {home.config("claude-code")}, ""},
      {"input over the limit", {valid}, std::string(1048577, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {executable_path().string(), "__tavik-hook-proxy"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_process(argv, c.input);
    EXPECT_EQ(r.exit_code, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(HookProxyEntryE2e, BoundaryInputsProceed) {
  CoreHome home;  // no daemon files: every run that proceeds gives the fail-safe answer
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"input of exactly the limit", std::string(1048576, ' ')},
      {"empty input", ""},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const auto r = run_proxy(home.config("pi"), input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{}");
  }
  // The longest argument Linux passes: a valid configuration padded with white space.
  const std::string config = home.config("pi");
  // Linux limits one argument to 131072 bytes including the terminating NUL, which leaves 131071
  // for padding and configuration together. Exit 2 with the pause text, not 125, shows that the
  // padded configuration was accepted.
  const auto r = run_proxy(std::string(131071 - config.size(), ' ') + config, event("PreToolUse"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, kPausedPreToolUse);
}

// Runs the proxy with standard input closed, or with standard output a pipe nobody reads.
struct SpecialRun {
  int exit_code = -1;
  std::string out;
};

SpecialRun run_with_descriptors(const std::string& config, bool close_stdin, bool broken_stdout) {
  int out_pipe[2];
  // O_CLOEXEC closes both pipe ends in the child at exec; the copy that dup2 puts on descriptor 1
  // does not inherit the flag and stays open. On failure the default exit code -1 matches no
  // expectation.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  // The read end is closed before the fork, so the child holds no copy of it and its write finds
  // no reader. The -1 tells the parent below to skip reading.
  if (broken_stdout) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  const pid_t pid = ::fork();
  // An ignored SIGPIPE would survive exec, so the child resets it and the program starts with the
  // default action. Exit 127 means that exec failed.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out_pipe[1], 1);
    if (close_stdin) ::close(0);
    const std::string exe = executable_path().string();
    ::execl(exe.c_str(), exe.c_str(), "__tavik-hook-proxy", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  SpecialRun run;
  if (out_pipe[0] >= 0) {
    char buf[4096];
    // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
    // End of file arrives only because the parent has closed its own write end above.
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal becomes a negative number, for example -13 for SIGPIPE, so it cannot be
  // mistaken for an exit code.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

TEST(HookProxyEntryE2e, ClosedStandardInputReadsAsEmpty) {
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer, FakeDaemon::ok_response("{}"));
  ASSERT_TRUE(daemon);
  CoreHome home;
  home.serve("127.0.0.1", daemon->port());
  const auto run = run_with_descriptors(home.config("pi"), /*close_stdin=*/true, /*broken_stdout=*/false);
  EXPECT_EQ(run.exit_code, 0);
  // The reply "{}" holds no verdict and counts as a block, yet the exit code stays 0 because the
  // empty input names no event.
  EXPECT_EQ(run.out, R"({"hookSpecificOutput":{"hookEventName":"","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})");
  daemon->stop();
  ASSERT_EQ(daemon->requests().size(), 1u);
  EXPECT_NE(daemon->requests()[0].find("Content-Length: 0\r\n"), std::string::npos);
}

// Standard input is closed too, so the input is empty. BoundaryInputsProceed shows that such a run
// exits 0 with "{}", so the 125 here comes from the failed write.
TEST(HookProxyEntryE2e, VanishedOutputReaderExits125) {
  CoreHome home;
  const auto run = run_with_descriptors(home.config("pi"), /*close_stdin=*/true, /*broken_stdout=*/true);
  EXPECT_EQ(run.exit_code, 125);
}

}  // namespace
}  // namespace tavik::testing
