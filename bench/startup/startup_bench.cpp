// Start-up benchmark, run on a display: time from process start to the embedded page's first paint
// (reported by the page over the bridge) for the application and for a bare WebKitGTK window
// showing the same page from the same scheme, alternated in one run; and the idle resident memory
// of each with its web processes. Usage: startup_bench [runs]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double paint_ms = -1;
  long rss_self_kib = 0;
  long rss_children_kib = 0;
};

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<int> descendants(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<int> out, todo = {root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

Run run_once(const std::string& program, const fs::path& home, bool measure_memory) {
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_RUNTIME_DIR=", 0) == 0 || kv.rfind("XDG_DATA_HOME=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT=1");
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  pid_t pid;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  Run run;
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  std::string seen;
  const auto give_up = start + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT=") != std::string::npos) {
      run.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  if (measure_memory && run.paint_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle after start-up
    run.rss_self_kib = rss_kib(pid);
    for (int child : descendants(pid)) run.rss_children_kib += rss_kib(child);
  }
  ::kill(-pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(pipe_fds[0]);
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string app = TAVIK_BENCH_APP, bare = TAVIK_BENCH_BARE;
  const fs::path home = fs::temp_directory_path() / ("tavik-startup-bench-" + std::to_string(::getpid()));
  std::vector<double> app_ms, bare_ms;
  Run app_mem, bare_mem;
  run_once(bare, home, false);  // warm the disk cache for both
  run_once(app, home, false);
  for (int i = 0; i < runs; ++i) {
    bool last = i == runs - 1;
    Run a = run_once(app, home, last);
    Run b = run_once(bare, home, last);
    if (a.paint_ms >= 0) app_ms.push_back(a.paint_ms);
    if (b.paint_ms >= 0) bare_ms.push_back(b.paint_ms);
    if (last) app_mem = a, bare_mem = b;
  }
  fs::remove_all(home);
  if (app_ms.empty() || bare_ms.empty()) {
    std::fprintf(stderr, "startup_bench: a program never reported its first paint (is a display available?)\n");
    return 1;
  }
  double a = median(app_ms), b = median(bare_ms);
  std::printf("first paint, median of %d runs: application %.0f ms, bare WebKitGTK window %.0f ms, ratio %.2f (target <= 1.20)\n",
              runs, a, b, a / b);
  std::printf("idle resident memory: application %.1f MiB (process %.1f + web processes %.1f), bare window %.1f MiB "
              "(process %.1f + web processes %.1f)\n",
              (app_mem.rss_self_kib + app_mem.rss_children_kib) / 1024.0, app_mem.rss_self_kib / 1024.0,
              app_mem.rss_children_kib / 1024.0, (bare_mem.rss_self_kib + bare_mem.rss_children_kib) / 1024.0,
              bare_mem.rss_self_kib / 1024.0, bare_mem.rss_children_kib / 1024.0);
  return 0;
}
