// Times whole hook exchanges against one loopback daemon, side by side in one run: (a) the
// executable in hook-proxy mode, (b) the minimal static C client, (c) curl, (d) the same minimal
// client linked dynamically, and (b') a second copy of b. Each round runs each of them once, so
// drift on the machine affects them alike, in an order drawn afresh for every round: a start costs
// more after some programs than after others (after the dynamic client, for one), so a fixed order
// would charge one side for its place. Prints medians (wall time and the child's minor page
// faults) and the ratios a/b and c/a; d/b is what the dynamic loader and the shared C library cost
// any executable, a/d what is ours, and b'/b, two copies of one program, the measurement's own
// spread. Usage: hook_proxy_bench [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "fake_daemon.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kToken = "bench-token-0123456789";
const std::string kPayload = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la"}})";
const std::string kReply = R"({"policy_action":"allow","reason":"fine"})";

void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

struct RunCost {
  double micros = -1;  // wall time; -1 when the run failed
  double minor_faults = 0;
};

// Runs argv with the payload on standard input and output discarded.
RunCost timed_run(const std::vector<std::string>& argv) {
  int in[2];
  if (::pipe(in) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return {};
  }
  [[maybe_unused]] auto w = ::write(in[1], kPayload.data(), kPayload.size());
  ::close(in[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {std::chrono::duration<double, std::micro>(end - start).count(), static_cast<double>(usage.ru_minflt)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto daemon = tavik::testing::FakeDaemon::start(tavik::testing::DaemonFamily::IPv4,
                                                  tavik::testing::DaemonBehaviour::Answer,
                                                  tavik::testing::FakeDaemon::ok_response(kReply));
  if (!daemon) {
    std::fprintf(stderr, "could not listen on 127.0.0.1\n");
    return 1;
  }
  const std::string port = std::to_string(daemon->port());
  char tmpl[] = "/tmp/tavik-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  write_private(home / "daemon-auth-token", kToken + "\n");
  write_private(home / "daemon-state.json", R"({"host":"127.0.0.1","port":)" + port + "}");
  const std::string h = home.string();
  const std::string config = R"({"python_executable":"/usr/bin/python3","package_root":"/opt/tavik","tavik_home":")" + h +
                             R"(","cli_args":["tavik","hook","--tavik-home",")" + h +
                             R"(","--harness","pi"],"harness":"pi","timeout_seconds":10,"frozen_launcher":true})";

  // Every program built here runs from a fresh copy, written in one sequential pass as an install
  // writes it: how a file came into the page cache (the linker's scattered writes, or its age
  // there) changes the page faults of each start by tens of microseconds, for one side more than
  // for the other. Copied alike, the sides compare.
  const fs::path bin = home / "bin";
  fs::create_directory(bin);
  const auto fresh = [&](const char* built, const std::string& suffix = "") {
    const fs::path copy = bin / (fs::path(built).filename().string() + suffix);
    fs::copy_file(built, copy);
    return copy.string();
  };
  const std::vector<std::vector<std::string>> commands = {
      {fresh(TAVIK_EXECUTABLE), "__tavik-hook-proxy", config},
      {fresh(TAVIK_MIN_CLIENT), port, "pi", kToken},
      {"/usr/bin/curl", "-s", "-S", "--fail", "-X", "POST", "-H", "Content-Type: application/json", "-H",
       "X-Tavik-Token: " + kToken, "-H", "Connection: close", "--data-binary", "@-",
       "http://127.0.0.1:" + port + "/v1/hooks/pi"},
      {fresh(TAVIK_MIN_CLIENT_DYNAMIC), port, "pi", kToken},
      {fresh(TAVIK_MIN_CLIENT, "-again"), port, "pi", kToken},
  };
  const char* names[] = {"executable", "static C client", "curl", "dynamic C client", "static C client'"};
  std::vector<std::vector<double>> times(commands.size()), faults(commands.size());
  for (auto& cmd : commands) timed_run(cmd);  // warm the page cache once
  std::vector<std::size_t> order(commands.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffler(20261218);  // the same orders in every run
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t i : order) {
      const RunCost cost = timed_run(commands[i]);
      if (cost.micros < 0) {
        std::fprintf(stderr, "%s failed\n", names[i]);
        fs::remove_all(home);
        return 1;
      }
      times[i].push_back(cost.micros);
      faults[i].push_back(cost.minor_faults);
    }
  }
  fs::remove_all(home);
  const double a = median(times[0]), b = median(times[1]), c = median(times[2]), d = median(times[3]),
               b2 = median(times[4]);
  std::printf("hook exchanges: %d rounds against 127.0.0.1:%s\n", rounds, port.c_str());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::printf("  %-16s median %8.0f us, %4.0f minor faults\n", names[i], median(times[i]), median(faults[i]));
  }
  std::printf("  a/b = %.2f (target <= 1.10)\n  c/a = %.2f (target >= 3)\n", a / b, c / a);
  std::printf("  d/b = %.2f (dynamic loading alone)\n  a/d = %.2f (the executable's own cost)\n", d / b, a / d);
  std::printf("  b'/b = %.2f (one program twice: the measurement's spread)\n", b2 / b);
  return 0;
}
