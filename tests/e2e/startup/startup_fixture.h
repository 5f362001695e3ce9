// A temporary home for the start-up road against the demo Core: an application data directory,
// a Core home, the demo Core as override (or beside a fake executable as the bundled Core), shrunk
// timings, and captured end-to-end lines. Every daemon of the home is killed at the end.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/discovery.h"
#include "records/diagnostics.h"
#include "startup/warmup.h"
#include "support/test_support.h"
#include "unit/startup/startup_test_records.h"

namespace tavik::testing {

using namespace std::chrono_literals;

class StartupHome {
 public:
  StartupHome() {
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", (dir / "user").string());
    env.set("QEN_TAVIK_HOME", core_home().string());
    app.version = "3.0.96";
    app.data_dir = dir / "data";
    app.env = &env;
    app.executable = dir / "bin" / "qen-tavik-desktop";
    services = default_startup_services();
    services.timing.snapshot_wait = 3s;
    services.run_timing.poll_interval = 5ms;
    services.run_timing.reader_grace = 300ms;
    services.daemon_timing.term_wait = 1s;
    services.daemon_timing.kill_wait = 300ms;
    services.e2e_line = [this](const std::string& line) {
      std::lock_guard lock(lines_mutex);
      lines.push_back(line);
    };
    reset_selected_core_path_for_tests();
    reset_diagnostic_state();
  }
  ~StartupHome() {
    DaemonControl control;
    control.env = &env;
    control.timing.term_wait = 300ms;
    terminate_core_processes_of_home(core_home(), control);
    reset_selected_core_path_for_tests();
  }

  static std::filesystem::path demo_core() { return source_dir() / "tests/fixtures/demo-core/qen-tavik"; }
  std::filesystem::path core_home() const { return dir / "tavik-home"; }

  void use_override(const std::filesystem::path& core = demo_core()) { env.set(kCoreOverrideVariable, core.string()); }
  // The demo Core as the shipped copy beside the application's executable.
  std::filesystem::path install_bundled() {
    std::filesystem::create_directories(app.executable.parent_path());
    const auto target = app.executable.parent_path() / kCoreExecutableName;
    std::filesystem::copy_file(demo_core(), target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target;
  }
  void scenario(const nlohmann::json& value) {
    std::filesystem::create_directories(core_home());
    write_file(core_home() / "demo-scenario.json", value.dump());
  }
  // The demo Core's invocation log, one argv per entry.
  std::vector<std::vector<std::string>> invocations() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : read_json_lines(core_home() / "demo-invocations.jsonl")) {
      out.push_back(entry["argv"].get<std::vector<std::string>>());
    }
    return out;
  }
  std::size_t count_invocations(const std::vector<std::string>& argv) const {
    std::size_t n = 0;
    for (const auto& entry : invocations()) n += entry == argv ? 1 : 0;
    return n;
  }
  // The diagnostic log's events, parsed.
  std::vector<nlohmann::json> events() const { return read_json_lines(diagnostic_log_in(*app.data_dir)); }
  std::vector<nlohmann::json> events_named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> captured_lines() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }

  TempDir dir;
  MapEnvironment env;
  AppHandle app;
  StartupServices services;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

}  // namespace tavik::testing
