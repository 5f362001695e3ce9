// Start-up benchmark, run on a display, with the demo Core. Alternated in one run, it measures:
// - first paint of the start-up screen: the application (its Core still starting) against a bare
//   WebKitGTK window showing the same page from the same scheme;
// - launch to dashboard: the application from process start to the Core's dashboard painted in
//   its window, against the Core's own `desktop bootstrap --json` plus a bare window loading the
//   dashboard address that bootstrap handed out;
// - where the application's time to the dashboard goes: the stages of each launch, from its
//   diagnostic log and its test lines on standard error;
// - idle memory (RSS, PSS, USS and Private_Dirty, from smaps_rollup) of each program and its web
//   processes, on the start-up screen and with the dashboard shown, some seconds after the paint;
//   on the dashboard against two bare windows: one with WebKit's default settings and one with
//   exactly ours (the anchor that pays for what ours pays for, no GL context among it).
// Every figure is printed beside its anchor, all from the same run.
// Usage: startup_bench [runs] [idle seconds]; TAVIK_BENCH_APP names another build's executable
// (for a before-and-after on one machine), which the same bare windows and Core then measure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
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
  long uss_kib = 0;    // private pages; a library's pages count here when nothing else maps them
  long dirty_kib = 0;  // private pages the process wrote itself: what stays put from run to run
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
  m.dirty_kib = field_kib(dir / "smaps_rollup", "Private_Dirty:");
  m.uss_kib = field_kib(dir / "smaps_rollup", "Private_Clean:") + m.dirty_kib;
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
  long dirty_kib() const { return self.dirty_kib + network.dirty_kib + web.dirty_kib; }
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
    into->dirty_kib += m.dirty_kib;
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
  std::chrono::system_clock::time_point spawned;  // for the diagnostic log's wall-clock times
  std::map<std::string, double> lines;            // first "QEN_TAVIK_DESKTOP_E2E_<name>=" line: ms after spawn
};

// Notes when each test line first came, by its name.
void note_lines(std::string_view text, double ms, std::map<std::string, double>& lines) {
  constexpr std::string_view prefix = "QEN_TAVIK_DESKTOP_E2E_";
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const std::size_t eq = text.find('=', at);
    if (eq == std::string_view::npos) break;
    lines.emplace(std::string(text.substr(at + prefix.size(), eq - at - prefix.size())), ms);
  }
}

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
  Run run;
  run.spawned = std::chrono::system_clock::now();
  auto start = Clock::now();
  int rc = posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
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
    const std::size_t line_start = seen.rfind('\n') == std::string::npos ? 0 : seen.rfind('\n');
    seen.append(buf, static_cast<size_t>(n));
    const double now_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    note_lines(std::string_view(seen).substr(line_start), now_ms, run.lines);
    if (seen.find(launch.until) != std::string::npos) {
      run.ms = now_ms;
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
  std::printf(" %5.1f / %5.1f / %5.1f / %5.1f", mib(m.rss_kib), mib(m.pss_kib), mib(m.uss_kib), mib(m.dirty_kib));
}

void print_footprint(const char* screen, const char* who, const Footprint& f) {
  std::printf("  %-16s %-24s process", screen, who);
  print_memory(f.self);
  std::printf("   network");
  print_memory(f.network);
  std::printf("   web (%d)", f.web_processes);
  print_memory(f.web);
  std::printf("   total %5.1f / %5.1f / %5.1f / %5.1f\n", mib(f.rss_kib()), mib(f.pss_kib()), mib(f.uss_kib()),
              mib(f.dirty_kib()));
}

// ---- where the application's time goes ----

// The stages of one launch to the dashboard, in order: each one's ms after the spawn, or absent.
constexpr std::array<const char*, 7> kStages = {
    "set-up begins", "Core warmup ready", "start-up screen painted", "snapshot asked", "snapshot answered",
    "navigation decided", "dashboard painted"};
using Stages = std::array<std::optional<double>, kStages.size()>;

// "2026-12-17T07:48:42.218Z" as a wall-clock instant.
std::optional<std::chrono::system_clock::time_point> utc_instant(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &millis) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// One launch's stages, and every snapshot it answered (its outcome, asked and answered at): a slow
// round is told apart from a quick one by where its time went.
struct LaunchTrace {
  Stages stages;
  std::string snapshots;
};

// From the launch's diagnostic log (set-up, warmup, snapshot, navigation) and its test lines
// (the two paints). The log's times have whole milliseconds of the wall clock.
LaunchTrace trace_of(const Run& run, const fs::path& log) {
  LaunchTrace trace;
  Stages& out = trace.stages;
  auto since_spawn = [&](const nlohmann::json& e, double minus_ms) -> std::optional<double> {
    auto at = utc_instant(e.value("timestamp", ""));
    if (!at) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*at - run.spawned).count() - minus_ms;
  };
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object()) continue;
    const std::string event = e.value("event", ""), outcome = e.value("outcome", "");
    const double took = e.contains("durationMs") && e["durationMs"].is_number() ? e["durationMs"].get<double>() : 0;
    auto set_first = [&](std::size_t k, std::optional<double> v) {
      if (!out[k]) out[k] = v;
    };
    if (event == "desktop_launch") set_first(0, since_spawn(e, 0));
    if (event == "core_warmup" && outcome == "succeeded") set_first(1, since_spawn(e, 0));
    if (event == "startup_snapshot") {
      char text[96];
      std::snprintf(text, sizeof text, " %s %.0f-%.0f", outcome.c_str(), since_spawn(e, took).value_or(-1),
                    since_spawn(e, 0).value_or(-1));
      trace.snapshots += text;
    }
    if (event == "startup_snapshot" && outcome == "succeeded") {
      set_first(3, since_spawn(e, took));
      set_first(4, since_spawn(e, 0));
    }
    if (event == "dashboard_navigation" && outcome == "succeeded") set_first(5, since_spawn(e, 0));
  }
  if (auto it = run.lines.find("FIRST_PAINT"); it != run.lines.end()) out[2] = it->second;
  if (auto it = run.lines.find("PAGE_PAINT"); it != run.lines.end()) out[6] = it->second;
  return trace;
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
  // Pages of a program just built or installed stay dirty in the page cache until written back,
  // and would count as the program's own written memory: they are written back first.
  ::sync();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const auto idle = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  const char* other_app = std::getenv("TAVIK_BENCH_APP");
  const std::string app = other_app && *other_app ? other_app : TAVIK_BENCH_APP, bare = TAVIK_BENCH_BARE,
                    core = TAVIK_BENCH_CORE;
  const fs::path root = fs::temp_directory_path() / ("tavik-startup-bench-" + std::to_string(::getpid()));
  const fs::path user = root / "user";
  const fs::path log = user / "data" / "org.qen.tavik.desktop" / "logs" / "desktop-startup.jsonl";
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
    std::vector<std::string> env = fresh_user(user, core_home);
    env.push_back("QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS=1");
    return Launch{app, {}, env, until};
  };
  const std::vector<std::string> bare_env = {"HOME=" + (root / "bare").string()};
  const Launch bare_startup{bare, {}, bare_env, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="};
  auto bare_dashboard = [&](const std::string& url, bool our_settings) {
    std::vector<std::string> args;
    if (our_settings) args.push_back("--our-settings");
    args.push_back(url);
    return Launch{bare, args, bare_env, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="};
  };
  fs::create_directories(root / "bare");

  std::vector<double> app_paint, bare_paint, app_dashboard, core_bootstrap, bare_dashboard_paint, reference, round_ratio;
  std::vector<Stages> stages;
  std::vector<std::string> rounds;  // each round's launch against its own anchor, with its stages
  // Memory of every run: app start-up, bare start-up, app dashboard, bare dashboard with WebKit's
  // defaults, bare dashboard with our settings.
  constexpr int kMeasured = 5;
  std::vector<Footprint> mem[kMeasured];
  // Warm the disk cache for every program.
  run_once(bare_startup, std::nullopt);
  run_once(bare_dashboard(first.session_url, true), std::nullopt);
  run_once(app_launch(starting_core, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="), std::nullopt);
  run_once(app_launch(running_core, "QEN_TAVIK_DESKTOP_E2E_PAGE_PAINT="), std::nullopt);
  for (int i = 0; i < runs; ++i) {
    Run a = run_once(app_launch(starting_core, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT="), idle);
    Run b = run_once(bare_startup, idle);
    Run c = run_once(app_launch(running_core, "QEN_TAVIK_DESKTOP_E2E_PAGE_PAINT="), idle);
    std::optional<LaunchTrace> trace;
    if (c.ms >= 0) trace = trace_of(c, log);
    if (trace) stages.push_back(trace->stages);
    Bootstrap boot = run_bootstrap(core, core_env);
    Run d = boot.session_url.empty() ? Run{} : run_once(bare_dashboard(boot.session_url, false), idle);
    Run e = boot.session_url.empty() ? Run{} : run_once(bare_dashboard(boot.session_url, true), idle);
    if (trace && boot.ms >= 0 && d.ms >= 0) {
      round_ratio.push_back(c.ms / (boot.ms + d.ms));
      std::string line;
      char text[160];
      std::snprintf(text, sizeof text, "  round %2d: %.2f (%.0f / %.0f ms);", i + 1, round_ratio.back(), c.ms,
                    boot.ms + d.ms);
      line += text;
      for (std::size_t k = 0; k < kStages.size(); ++k) {
        if (!trace->stages[k]) {
          line += " -";
          continue;
        }
        std::snprintf(text, sizeof text, " %.0f", *trace->stages[k]);
        line += text;
      }
      rounds.push_back(line + ";" + trace->snapshots);
    }
    if (a.ms >= 0) app_paint.push_back(a.ms);
    if (b.ms >= 0) bare_paint.push_back(b.ms);
    if (c.ms >= 0) app_dashboard.push_back(c.ms);
    if (boot.ms >= 0 && d.ms >= 0) {
      core_bootstrap.push_back(boot.ms);
      bare_dashboard_paint.push_back(d.ms);
      reference.push_back(boot.ms + d.ms);
    }
    const Run* measured[kMeasured] = {&a, &b, &c, &d, &e};
    for (int k = 0; k < kMeasured; ++k) {
      if (measured[k]->memory) mem[k].push_back(*measured[k]->memory);
    }
  }
  // The daemon of the running Core home goes with the bench.
  std::ifstream state_file(running_core / "daemon-state.json");
  auto state = nlohmann::json::parse(state_file, nullptr, false);
  if (state.is_object() && state.value("pid", 0) > 0) ::kill(state["pid"].get<int>(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::error_code gone;  // the stopping daemon may still be removing its own files
  fs::remove_all(root, gone);

  if (app_paint.empty() || bare_paint.empty() || app_dashboard.empty() || reference.empty()) {
    std::fprintf(stderr, "startup_bench: a program never reported its paint (is a display available?)\n");
    return 1;
  }
  std::printf("application %s, %d alternated runs\n", app.c_str(), runs);
  const double a = median(app_paint), b = median(bare_paint);
  std::printf("first paint of the start-up screen, median: application %.0f ms, bare WebKitGTK window %.0f ms, "
              "ratio %.2f (target <= 1.00)\n", a, b, a / b);
  const double c = median(app_dashboard), r = median(reference);
  std::printf("launch to dashboard painted, median: application %.0f ms, Core bootstrap + bare window %.0f ms "
              "(bootstrap %.0f ms, bare window on the dashboard %.0f ms), ratio %.2f (target <= 1.25)\n",
              c, r, median(core_bootstrap), median(bare_dashboard_paint), c / r);
  if (!round_ratio.empty()) {
    std::printf("launch to dashboard painted, each round against its own round's anchor: slowest %.2f (target <= 1.25), "
                "median %.2f (target <= 1.10)\n",
                *std::max_element(round_ratio.begin(), round_ratio.end()), median(round_ratio));
    std::printf("  each round: ratio (application / anchor); stages in ms after launch, in the order below; "
                "snapshots answered (outcome asked-answered)\n");
    for (const auto& line : rounds) std::printf("%s\n", line.c_str());
  }
  std::printf("where the application's launch to the dashboard goes, median ms after launch (step since the one before):\n");
  double before = 0;
  for (std::size_t k = 0; k < kStages.size(); ++k) {
    std::vector<double> at;
    for (const auto& s : stages) {
      if (s[k]) at.push_back(*s[k]);
    }
    if (at.empty()) {
      std::printf("  %-24s  not seen\n", kStages[k]);
      continue;
    }
    const double m = median(at);
    std::printf("  %-24s %6.0f  (%+.0f)\n", kStages[k], m, m - before);
    before = m;
  }
  // Shared pages count in PSS divided among every process that maps them, also other programs'
  // on the machine; Private_Dirty is what each process wrote itself. Each per-process line is the
  // run whose total Private_Dirty is the median; the ratios take each figure's own median.
  auto median_run = [](std::vector<Footprint> v) -> std::optional<Footprint> {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end(), [](const Footprint& x, const Footprint& y) { return x.dirty_kib() < y.dirty_kib(); });
    return v[v.size() / 2];
  };
  auto median_of = [](const std::vector<Footprint>& v, long (Footprint::*figure)() const) {
    std::vector<double> values;
    for (const auto& f : v) values.push_back(static_cast<double>((f.*figure)()));
    return median(values);
  };
  std::printf("idle memory %lld s after the paint, MiB, RSS / PSS / USS / Private_Dirty:\n",
              static_cast<long long>(idle.count()));
  const char* screens[kMeasured] = {"start-up screen", "start-up screen", "dashboard", "dashboard", "dashboard"};
  const char* who[kMeasured] = {"application", "bare window", "application", "bare window (defaults)",
                                "bare window (our settings)"};
  for (int k = 0; k < kMeasured; ++k) {
    if (auto shown = median_run(mem[k])) print_footprint(screens[k], who[k], *shown);
  }
  if (!mem[2].empty() && !mem[3].empty() && !mem[4].empty()) {
    const double app_dirty = median_of(mem[2], &Footprint::dirty_kib), same_dirty = median_of(mem[4], &Footprint::dirty_kib);
    const double app_pss = median_of(mem[2], &Footprint::pss_kib), same_pss = median_of(mem[4], &Footprint::pss_kib),
                 default_pss = median_of(mem[3], &Footprint::pss_kib);
    std::printf("idle on the dashboard, all processes, against a bare window with our settings: Private_Dirty %.1f / %.1f MiB, "
                "ratio %.2f (target <= 1.10); PSS %.1f / %.1f MiB, ratio %.2f\n",
                mib(app_dirty), mib(same_dirty), app_dirty / same_dirty, mib(app_pss), mib(same_pss), app_pss / same_pss);
    std::printf("idle on the dashboard, all processes, against a bare window with WebKit's defaults: PSS %.1f / %.1f MiB, "
                "ratio %.2f (target <= 0.70)\n", mib(app_pss), mib(default_pss), app_pss / default_pss);
  }
  if (!mem[0].empty() && !mem[1].empty()) {
    std::printf("idle on the start-up screen, all processes, against a bare window with WebKit's defaults: PSS ratio %.2f, "
                "Private_Dirty ratio %.2f\n",
                median_of(mem[0], &Footprint::pss_kib) / median_of(mem[1], &Footprint::pss_kib),
                median_of(mem[0], &Footprint::dirty_kib) / median_of(mem[1], &Footprint::dirty_kib));
  }
  return 0;
}
