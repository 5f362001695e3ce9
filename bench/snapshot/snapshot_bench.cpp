// desktop_get_snapshot end to end (dispatcher to serialised reply) next to the demo Core's own
// `desktop bootstrap --json`, in one run, and the overhead between them. A warmup that timed out
// makes every snapshot call bootstrap the Core afresh, so both sides run the same Core command.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>

#include "core_update/types.h"
#include "bridge/dispatcher.h"
#include "core/daemon.h"
#include "startup/live_status.h"
#include "records/diagnostics.h"
#include "support/fake_platform.h"
#include "startup/snapshot.h"
#include "startup/warmup.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

struct BenchHome {
  // timed_out: every snapshot bootstraps the Core afresh; else a ready warmup without status reads.
  explicit BenchHome(bool timed_out) {
    char pattern[] = "/tmp/tavik-snapshot-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", (root / "user").string());
    env.set("QEN_TAVIK_HOME", (root / "tavik-home").string());
    env.set("QEN_TAVIK_DESKTOP_CORE", core().string());
    app.platform = &platform;
    app.handle.version = "3.0.96";
    app.handle.data_dir = root / "data";
    app.handle.env = &env;
    app.handle.executable = root / "bin" / "qen-tavik-desktop";
    app.services.snapshot_cache = std::make_shared<SnapshotCache>();
    app.services.core_updates = std::make_shared<CoreUpdateController>();
    app.services.status_reader = std::make_shared<CoreStatusReader>();
    auto warmup = std::make_shared<CoreWarmup>();
    if (timed_out) {
      set_warmup_result(*warmup, WarmupFailed{"Timed out.", "core_timeout", 75'000, 75'000, CoreSource::Override});
    } else {
      CoreRunSettings run;
      run.env = &env;
      CoreReadSettings read;
      read.run = run;
      auto bootstrap = read_core_bootstrap(core(), std::chrono::seconds(75), read);
      if (bootstrap) {
        bootstrap->status_read_supported = false;
        store_warmup_bootstrap(*warmup, *bootstrap, CoreSource::Override, 900);
      }
    }
    app.services.warmup = warmup;
  }
  ~BenchHome() {
    DaemonControl control;
    control.env = &env;
    terminate_core_processes_of_home(root / "tavik-home", control);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static fs::path core() { return fs::path(TAVIK_SOURCE_DIR) / "tests/fixtures/demo-core/qen-tavik"; }

  fs::path root;
  MapEnvironment env;
  fake::FakePlatform platform;
  DesktopApp app;
};

BenchHome& home() {
  static BenchHome h(true);
  return h;
}

BenchHome& warm_home() {
  static BenchHome h(false);
  return h;
}

void run_snapshot(benchmark::State& state, DesktopApp& app) {
  std::promise<bool> answered;
  CommandInvocation call;
  call.command = "desktop_get_snapshot";
  call.resolver = std::make_shared<Resolver>([&](bool ok, nlohmann::json value) {
    benchmark::DoNotOptimize(value);
    answered.set_value(ok);
  });
  if (!dispatch_desktop_command(app, call)) state.SkipWithError("not dispatched");
  call.resolver.reset();
  if (!answered.get_future().get()) state.SkipWithError("the snapshot was rejected");
}

void BM_CoreBootstrapAlone(benchmark::State& state) {
  CoreRunSettings run;
  run.env = &home().env;
  for (auto _ : state) {
    auto out = run_core_command(BenchHome::core(), {"desktop", "bootstrap", "--json"}, std::chrono::seconds(75), {}, run);
    if (!out || out->status != 0) state.SkipWithError("the demo Core failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_DesktopGetSnapshot(benchmark::State& state) {
  for (auto _ : state) run_snapshot(state, home().app);
}

// The same command on a ready warmup whose Core takes no status reads: the Desktop's part alone.
void BM_DesktopGetSnapshotWithoutCoreRun(benchmark::State& state) {
  for (auto _ : state) run_snapshot(state, warm_home().app);
}

BENCHMARK(BM_CoreBootstrapAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DesktopGetSnapshot)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DesktopGetSnapshotWithoutCoreRun)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Prints the usual table, then the overhead of the snapshot command over the Core's own run.
class OverheadReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) real_ms[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> real_ms;
};

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both homes (and their daemons) are set up before anything is timed.
  (void)tavik::home();
  (void)tavik::warm_home();
  tavik::OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& ms = reporter.real_ms;
  auto core = ms.find("BM_CoreBootstrapAlone");
  auto snapshot = ms.find("BM_DesktopGetSnapshot");
  auto desktop_only = ms.find("BM_DesktopGetSnapshotWithoutCoreRun");
  if (core != ms.end() && snapshot != ms.end()) {
    std::printf("snapshot overhead over the Core's own bootstrap: %.2f ms (%.2f ms vs %.2f ms, ratio %.3f; target < 10 ms)\n",
                snapshot->second - core->second, snapshot->second, core->second, snapshot->second / core->second);
  }
  if (desktop_only != ms.end()) {
    std::printf("snapshot command without a Core run (ready warmup): %.3f ms\n", desktop_only->second);
  }
  benchmark::Shutdown();
  return 0;
}
