// Start-up benchmark, run on a display, with the demo Core. Alternated in one run, it measures:
// - first paint of the start-up screen: the application (its Core still starting) against a bare
//   WebKitGTK window showing the same page from the same scheme;
// - launch to dashboard: the application from process start to the Core's dashboard painted in
//   its window, against the Core's own `desktop bootstrap --json` plus a bare window loading the
//   dashboard address that bootstrap handed out;
// - idle memory (RSS and PSS, from smaps_rollup) of each program and its web processes, on the
//   start-up screen and with the dashboard shown, some seconds after the paint.
// Usage: startup_bench [runs] [idle seconds]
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

#include <nlohmann/json.hpp>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- processes and their memory ----

struct ProcessMemory {
  std::string name;
  long rss_kib = 0;
  long pss_kib = 0;
  long uss_kib = 0;  // private pages; a library's pages count here when nothing else maps them
};

long field_kib(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

ProcessMemory memory_of(int pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  ProcessMemory m;
  std::ifstream comm(dir / "comm");
  std::getline(comm, m.name);
  m.rss_kib = field_kib(dir / "status", "VmRSS:");
  m.pss_kib = field_kib(dir / "smaps_rollup", "Pss:");
  m.uss_kib = field_kib(dir / "smaps_rollup", "Private_Clean:") + field_kib(dir / "smaps_rollup", "Private_Dirty:");
  return m;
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

// The program and its web engine's processes; Core commands it runs are not counted.
struct Footprint {
  ProcessMemory self;
  ProcessMemory network;
  ProcessMemory web;  // every web process together
  int web_processes = 0;
  long rss_kib() const { return self.rss_kib + network.rss_kib + web.rss_kib; }
  long pss_kib() const { return self.pss_kib + network.pss_kib + web.pss_kib; }
  long uss_kib() const { return self.uss_kib + network.uss_kib + web.uss_kib; }
};

Footprint footprint_of(int pid) {
  Footprint f;
  f.self = memory_of(pid);
  for (int child : descendants(pid)) {
    ProcessMemory m = memory_of(child);
    ProcessMemory* into = nullptr;
    if (m.name.rfind("WebKitNetwork", 0) == 0) into = &f.network;
    if (m.name.rfind("WebKitWebProc", 0) == 0) {
      into = &f.web;
      ++f.web_processes;
    }
    if (!into) continue;
    into->rss_kib += m.rss_kib;
    into->pss_kib += m.pss_kib;
    into->uss_kib += m.uss_kib;
  }
  return f;
}

// ---- one launch ----

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to (and replacing) the bench's own
  std::string until;             // the standard-error text that ends the wait
};

struct Run {
  double ms = -1;
  std::optional<Footprint> memory;
};

std::vector<std::string> environment_with(const std::vector<std::string>& added) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& a) { return a.rfind(key + "=", 0) == 0; });
    if (!replaced && key.rfind("XDG_", 0) != 0) env.push_back(kv);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

// The null-terminated pointer list of texts that outlive it.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Run run_once(const Launch& launch, std::optional<std::chrono::seconds> idle) {
  std::vector<std::string> env = environment_with(launch.env);
  std::vector<char*> envp = pointers(env);
  std::vector<std::string> argv_text = {launch.program};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = pointers(argv_text);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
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
    if (seen.find(launch.until) != std::string::npos) {
      run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  if (idle && run.ms >= 0) {
    // Keep draining standard error while idle, so the program never blocks on a full pipe.
    const auto until = Clock::now() + *idle;
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(pipe_fds[0], buf, sizeof buf) <= 0) break;
    }
    run.memory = footprint_of(pid);
  }
  ::kill(-pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(pipe_fds[0]);
  return run;
}

// The Core's own bootstrap: its duration and the dashboard address it handed out.
struct Bootstrap {
  double ms = -1;
  std::string session_url;
};

Bootstrap run_bootstrap(const std::string& core, const std::vector<std::string>& added_env) {
  std::vector<std::string> env = environment_with(added_env);
  std::vector<char*> envp = pointers(env);
  std::vector<std::string> argv_text = {core, "desktop", "bootstrap", "--json"};
  std::vector<char*> argv = pointers(argv_text);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, core.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Bootstrap b;
  if (rc != 0) {
    ::close(out[0]);
    return b;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  b.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto reply = nlohmann::json::parse(text, nullptr, false);
  if (reply.is_object() && reply.contains("dashboard") && reply["dashboard"].value("sessionUrl", nlohmann::json()).is_string()) {
    b.session_url = reply["dashboard"]["sessionUrl"].get<std::string>();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) b.ms = -1;
  return b;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mib(long kib) { return kib / 1024.0; }

void print_memory(const ProcessMemory& m) {
  std::printf(" %5.1f / %5.1f / %5.1f", mib(m.rss_kib), mib(m.pss_kib), mib(m.uss_kib));
}

void print_footprint(const char* screen, const char* who, const Footprint& f) {
  std::printf("  %-16s %-12s process", screen, who);
  print_memory(f.self);
  std::printf("   network");
  print_memory(f.network);
  std::printf("   web (%d)", f.web_processes);
  print_memory(f.web);
  std::printf("   total %5.1f / %5.1f / %5.1f\n", mib(f.rss_kib()), mib(f.pss_kib()), mib(f.uss_kib()));
}

// A fresh user for one launch of the application: its own home and XDG directories, with the
// first-launch report already made (the bench never reaches the maker's site).
std::vector<std::string> fresh_user(const fs::path& root, const fs::path& core_home) {
  fs::remove_all(root);
  const fs::path home = root / "home", data = root / "data", run = root / "run";
  for (const auto& p : {home, data / "org.qen.tavik.desktop", run, root / "config", root / "cache"}) fs::create_directories(p);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(data / "org.qen.tavik.desktop" / "first-launch-reported") << "bench\n";
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + data.string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string(),
          "XDG_RUNTIME_DIR=" + run.string(),
          "QEN_TAVIK_HOME=" + core_home.string(),
          "QEN_TAVIK_DESKTOP_CORE=" + std::string(TAVIK_BENCH_CORE),
          "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT=1",
          "PATH=/usr/bin:/bin"};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const auto idle = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  const std::string app = TAVIK_BENCH_APP, bare = TAVIK_BENCH_BARE, core = TAVIK_BENCH_CORE;
  const fs::path root = fs::temp_directory_path() / ("tavik-startup-bench-" + std::to_string(::getpid()));
  const fs::path user = root / "user";
  // Two Core homes: one whose bootstrap never ends (the window stays on the start-up screen), and
  // one whose daemon runs for the whole bench, as it does once the Core has started on a machine.
  const fs::path starting_core = root / "core-starting", running_core = root / "core-running";
  fs::create_directories(starting_core);
  fs::create_directories(running_core);
  fs::permissions(starting_core, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(running_core, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(starting_core / "demo-scenario.json") << R"({"bootstrap": {"hang": true}})";
  const std::vector<std::string> core_env = {"QEN_TAVIK_HOME=" + running_core.string(), "PATH=/usr/bin:/bin"};
  Bootstrap first = run_bootstrap(core, core_env);  // starts the daemon
  if (first.session_url.empty()) {
    std::fprintf(stderr, "startup_bench: the demo Core handed out no dashboard address\n");
    return 1;
  }

  auto app_launch = [&](const fs::path& core_home, const char* until) {
    return Launch{app, {}, fresh_user(user, core_home), until};
  };
  const Launch bare_startup{bare, {}, {"HOME=" + (root / "bare").string()}, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="};
  auto bare_dashboard = [&](const std::string& url) {
    return Launch{bare, {url}, {"HOME=" + (root / "bare").string()}, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="};
  };
  fs::create_directories(root / "bare");

  std::vector<double> app_paint, bare_paint, app_dashboard, core_bootstrap, bare_dashboard_paint, reference;
  // Memory of every run: app start-up, bare start-up, app dashboard, bare dashboard.
  std::vector<Footprint> mem[4];
  // Warm the disk cache for every program.
  run_once(bare_startup, std::nullopt);
  run_once(app_launch(starting_core, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="), std::nullopt);
  run_once(app_launch(running_core, "QEN_TAVIK_DESKTOP_E2E_PAGE_PAINT="), std::nullopt);
  for (int i = 0; i < runs; ++i) {
    Run a = run_once(app_launch(starting_core, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="), idle);
    Run b = run_once(bare_startup, idle);
    Run c = run_once(app_launch(running_core, "QEN_TAVIK_DESKTOP_E2E_PAGE_PAINT="), idle);
    Bootstrap boot = run_bootstrap(core, core_env);
    Run d = boot.session_url.empty() ? Run{} : run_once(bare_dashboard(boot.session_url), idle);
    if (a.ms >= 0) app_paint.push_back(a.ms);
    if (b.ms >= 0) bare_paint.push_back(b.ms);
    if (c.ms >= 0) app_dashboard.push_back(c.ms);
    if (boot.ms >= 0 && d.ms >= 0) {
      core_bootstrap.push_back(boot.ms);
      bare_dashboard_paint.push_back(d.ms);
      reference.push_back(boot.ms + d.ms);
    }
    const Run* measured[] = {&a, &b, &c, &d};
    for (int k = 0; k < 4; ++k) {
      if (measured[k]->memory) mem[k].push_back(*measured[k]->memory);
    }
  }
  // The daemon of the running Core home goes with the bench.
  std::ifstream state_file(running_core / "daemon-state.json");
  auto state = nlohmann::json::parse(state_file, nullptr, false);
  if (state.is_object() && state.value("pid", 0) > 0) ::kill(state["pid"].get<int>(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove_all(root);

  if (app_paint.empty() || bare_paint.empty() || app_dashboard.empty() || reference.empty()) {
    std::fprintf(stderr, "startup_bench: a program never reported its paint (is a display available?)\n");
    return 1;
  }
  const double a = median(app_paint), b = median(bare_paint);
  std::printf("first paint of the start-up screen, median of %d runs: application %.0f ms, bare WebKitGTK window %.0f ms, "
              "ratio %.2f (target <= 1.05)\n", runs, a, b, a / b);
  const double c = median(app_dashboard), r = median(reference);
  std::printf("launch to dashboard painted, median of %d runs: application %.0f ms, Core bootstrap + bare window %.0f ms "
              "(bootstrap %.0f ms, bare window on the dashboard %.0f ms), ratio %.2f (target <= 1.10)\n",
              runs, c, r, median(core_bootstrap), median(bare_dashboard_paint), c / r);
  // Shared pages count in PSS divided among every process that maps them, also other programs'
  // on the machine: each figure is the run whose total is the median, and runs alternate.
  auto median_run = [](std::vector<Footprint> v) -> std::optional<Footprint> {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end(), [](const Footprint& x, const Footprint& y) { return x.pss_kib() < y.pss_kib(); });
    return v[v.size() / 2];
  };
  std::optional<Footprint> shown[4];
  for (int k = 0; k < 4; ++k) shown[k] = median_run(mem[k]);
  std::printf("idle memory %lld s after the paint (the run of median PSS), MiB, RSS / PSS / USS:\n",
              static_cast<long long>(idle.count()));
  const char* screens[] = {"start-up screen", "start-up screen", "dashboard", "dashboard"};
  const char* who[] = {"application", "bare window", "application", "bare window"};
  for (int k = 0; k < 4; ++k) {
    if (shown[k]) print_footprint(screens[k], who[k], *shown[k]);
  }
  if (shown[0] && shown[1] && shown[2] && shown[3]) {
    std::printf("PSS of all processes, application / bare window: start-up screen %.2f, dashboard %.2f (target <= 0.60); "
                "USS: %.2f, %.2f\n",
                static_cast<double>(shown[0]->pss_kib()) / shown[1]->pss_kib(),
                static_cast<double>(shown[2]->pss_kib()) / shown[3]->pss_kib(),
                static_cast<double>(shown[0]->uss_kib()) / shown[1]->uss_kib(),
                static_cast<double>(shown[2]->uss_kib()) / shown[3]->uss_kib());
  }
  return 0;
}
