// A temporary home for Core updates against the loopback release host and the demo Core: an
// application data directory, a Core home, signed demo Core releases (each a small launcher that
// runs the demo Core as one version), the managed runtime or the bundled Core to start from, the
// update services with shrunk timings and a thread group of their own. Every daemon of the home
// is killed at the end.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/daemon.h"
#include "core/discovery.h"
#include "core_update/apply.h"
#include "core_update/managed.h"
#include "core_update/update_run.h"
#include "e2e/core_update/release_host.h"
#include "records/diagnostics.h"
#include "startup/runtime_selection.h"
#include "startup/warmup.h"
#include "support/minisign_test_key.h"
#include "support/test_support.h"
#include "unit/startup/startup_test_records.h"

namespace tavik::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTestTeam = "QENTEAM";

// The system's process table, but signals never arrive: a daemon that cannot be stopped.
class DeafProcessTable final : public ProcessTable {
 public:
  std::int64_t own_pid() const override { return system_process_table().own_pid(); }
  int send_signal(std::int64_t pid, int signal) const override {
    return signal == 0 ? system_process_table().send_signal(pid, 0) : 0;
  }
  std::optional<char> state(std::int64_t pid) const override { return system_process_table().state(pid); }
  std::optional<std::string> command_line(std::int64_t pid) const override {
    return system_process_table().command_line(pid);
  }
  std::optional<std::vector<ProcessEntry>> list() const override { return system_process_table().list(); }
};

class UpdateHome {
 public:
  UpdateHome() : verifier({key.trusted(kTestTeam)}) {
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", (dir / "user").string());
    env.set("QEN_TAVIK_HOME", core_home().string());
    env.set("CURL_CA_BUNDLE", (host.state() / "ca.pem").string());
    env.set("NO_PROXY", "*");
    env.set("no_proxy", "*");
    app.version = "3.0.96";
    app.data_dir = dir / "data";
    app.env = &env;
    app.executable = dir / "bin" / "qen-tavik-desktop";
    std::filesystem::create_directories(app.executable.parent_path());
    std::filesystem::create_directories(core_home());
    layout = *managed_runtime_layout(app);
    (void)ensure_managed_runtime_dirs(layout);
    services.lookup = host.lookup();
    services.verifier = &verifier;
    services.timing.start_check = 20s;
    services.timing.reporter_period = 50ms;
    services.run_timing.poll_interval = 5ms;
    services.daemon_timing.stop_command = 5s;
    services.daemon_timing.term_wait = 1s;
    services.daemon_timing.kill_wait = 300ms;
    services.warmup = warmup;
    services.start_thread = [this](ThreadOptions options, std::function<void()> body) {
      return threads->spawn(std::move(options.name), [body = std::move(body)](std::stop_token) { body(); })
          .has_value();
    };
    reset_selected_core_path_for_tests();
    reset_diagnostic_state();
  }
  ~UpdateHome() {
    threads->stop_and_join();
    DaemonControl control;
    control.env = &env;
    control.timing.term_wait = 300ms;
    terminate_core_processes_of_home(core_home(), control);
    reset_selected_core_path_for_tests();
  }

  static std::filesystem::path demo_core() { return source_dir() / "tests/fixtures/demo-core/qen-tavik"; }
  std::filesystem::path core_home() const { return dir / "tavik-home"; }

  // The launcher of one demo Core version; the bytes a release carries.
  static std::string demo_release(const std::string& version) {
    return "#!/bin/sh\nQEN_TAVIK_DEMO_VERSION=" + version + " exec /usr/bin/python3 " + demo_core().string() +
           " \"$@\"\n";
  }

  // Writes a signed demo Core at `path`.
  void write_signed_core(const std::filesystem::path& path, const std::string& version) const {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, demo_release(version), 0755);
    key.sign(path);
  }

  // What is wrong with a published release: nothing, a signature by a key nobody trusts, a
  // manifest digest of other bytes, or no signature at all.
  enum class ReleaseFault { None, ForeignSignature, WrongDigest, Unsigned };

  // Publishes `version` on the stable channel as the only release.
  void publish(const std::string& version, ReleaseFault fault = ReleaseFault::None) const {
    const std::string tag = std::string(release_channel_prefix(true)) + version;
    const std::string artifact = core_artifact_name(version, kTestTarget);
    const std::string bytes = demo_release(version);
    const auto signing = dir / ("sign-" + version);
    write_file(signing, bytes, 0755);
    if (fault == ReleaseFault::ForeignSignature) {
      TestKey{99}.sign(signing);
    } else {
      key.sign(signing);
    }
    host.put(host.download_path(tag, artifact), bytes);
    if (fault != ReleaseFault::Unsigned) {
      host.put(host.download_path(tag, artifact) + ".minisig", read_file(signing.string() + ".minisig"));
    }
    auto manifest = ReleaseHost::manifest_for(version, tag, true, bytes);
    if (fault == ReleaseFault::WrongDigest) manifest["sha256"] = sha256_hex(bytes + "\n");
    host.put(host.download_path(tag, artifact + ".json"), manifest.dump());
    host.release_list(nlohmann::json::array({host.release_entry(version, true, bytes.size(), manifest.dump().size())}));
  }

  // The managed runtime at `version`, selected, with its daemon running.
  std::filesystem::path install_managed(const std::string& version) {
    const auto exe = layout.versions_dir / version / "qen-tavik";
    write_signed_core(exe, version);
    ManagedCorePointer pointer;
    pointer.schema = "qen-tavik-core-install.v1";
    pointer.version = version;
    pointer.source_commit = std::string(40, 'a');
    pointer.target = kTestTarget;
    pointer.relative_path = managed_core_relative_path(version);
    pointer.sha256 = sha256_hex(demo_release(version));
    pointer.installed_at = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(write_managed_pointer(layout, pointer).has_value());
    const auto canonical = std::filesystem::canonical(exe);
    set_selected_core_path(canonical);
    ensure_daemon(canonical);
    return canonical;
  }

  // The status start-up leaves for the selected `version`, so the run's reconcile finds nothing to
  // bring in line (when it does, it asks for a launch rebind of its own).
  void status_as_selected(const std::string& version) {
    CoreUpdateStatus status = core_update_status(controller);
    status.status = "current";
    status.current_version = version;
    set_core_update_status(controller, std::move(status));
  }

  // The managed runtime at `version` as start-up leaves it: installed, selected, its status shown.
  void start_from_managed(const std::string& version) {
    install_managed(version);
    status_as_selected(version);
  }

  // Writes of current.json by the update: the first `passing` go through, the next `failing` fail
  // with "disk full", later ones go through again. The count of writes so far.
  std::shared_ptr<int> fail_pointer_writes(int passing, int failing) {
    auto writes = std::make_shared<int>(0);
    services.timing.pointer_retry = 1ms;
    services.write_pointer = [writes, passing, failing](const ManagedRuntimeLayout& layout,
                                                        const ManagedCorePointer& pointer)
        -> std::expected<void, CoreUpdateError> {
      const int n = (*writes)++;
      if (n >= passing && n < passing + failing) return std::unexpected(CoreUpdateError::stage_failed("disk full"));
      return write_managed_pointer(layout, pointer);
    };
    return writes;
  }

  // The next launch's runtime selection, with no bundled release known.
  void select_at_next_launch(CoreUpdateController& next) const {
    reset_selected_core_path_for_tests();
    StartupRuntimeInputs inputs;
    inputs.bundled_release = [] { return std::optional<BundledCoreRelease>(); };
    select_startup_runtime(app, next, inputs);
  }

  // The bundled Core beside the executable at `version`, with its daemon running.
  std::filesystem::path install_bundled(const std::string& version) {
    const auto exe = app.executable.parent_path() / kCoreExecutableName;
    write_signed_core(exe, version);
    ensure_daemon(exe);
    return std::filesystem::canonical(exe);
  }

  // The start-up selection of a build as users get it: its bundled Core version and commit are set,
  // so the bundled Core beside the executable is promoted into the managed runtime.
  StartupRuntimeInputs release_build_selection(const std::string& version) const {
    StartupRuntimeInputs inputs;
    inputs.bundled_release = [version] { return compute_bundled_core_release({version, "", "{}"}); };
    inputs.promote = [this, version](const ManagedRuntimeLayout& managed) {
      return stage_bundled_core(managed, BundledInstallInputs{app.executable, {version, std::string(40, 'b'), "{}"}});
    };
    return inputs;
  }

  void ensure_daemon(const std::filesystem::path& core) const {
    CoreRunSettings run;
    run.env = &env;
    auto out = run_core_command(core, {"daemon", "ensure"}, 20s, {}, run);
    ASSERT_TRUE(out.has_value());
  }

  // The demo scenario in which the daemon of `version` never comes up.
  void fail_start_of(const std::string& version) const {
    scenario({{"by_version", {{version, {{"daemon_fails_start", true}}}}}});
  }

  void scenario(const nlohmann::json& value) const { write_file(core_home() / "demo-scenario.json", value.dump()); }

  // The version the running daemon reports, or nothing when none runs.
  std::optional<std::string> daemon_version() const {
    DaemonControl control;
    control.env = &env;
    if (!find_running_core_daemon(core_home(), control).running) return std::nullopt;
    auto state = nlohmann::json::parse(read_file(core_home() / "daemon-state.json"), nullptr, false);
    if (!state.is_object() || !state.contains("package_version")) return std::nullopt;
    return state["package_version"].get<std::string>();
  }

  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(layout.versions_dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<std::string> warmup_core_version() const {
    auto ready = peek_warmup_result(*warmup);
    if (!ready) return std::nullopt;
    return ready->core_version;
  }

  int requests_for(const std::string& needle) const {
    if (!std::filesystem::exists(host.root() / "requests.log")) return 0;
    std::ifstream in(host.root() / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

  // Requests for exactly this path (not its signature or manifest beside it).
  int requests_of(const std::string& path) const {
    if (!std::filesystem::exists(host.root() / "requests.log")) return 0;
    std::ifstream in(host.root() / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == path;
    return n;
  }

  // The artifact path of `version` on the release host.
  std::string artifact_path(const std::string& version) const {
    return host.download_path(std::string(release_channel_prefix(true)) + version,
                              core_artifact_name(version, kTestTarget));
  }

  std::vector<nlohmann::json> invocations() const { return read_json_lines(core_home() / "demo-invocations.jsonl"); }

  // The demo release whose CLI ran the last hook install; nothing when none ran.
  std::optional<std::string> last_install_version() const {
    std::optional<std::string> version;
    for (const auto& entry : invocations()) {
      const auto& argv = entry["argv"];
      if (!argv.empty() && argv[0] == "install" && entry["demo_version"].is_string()) {
        version = entry["demo_version"].get<std::string>();
      }
    }
    return version;
  }

  // The demo release whose CLI the hooks point at: the last install that succeeded.
  std::optional<std::string> hooks_version() const {
    auto hooks = nlohmann::json::parse(read_file(core_home() / "demo-hooks.json"), nullptr, false);
    if (!hooks.is_object() || !hooks["demo_version"].is_string()) return std::nullopt;
    return hooks["demo_version"].get<std::string>();
  }

  bool logged(const std::string& code) const {
    for (const auto& e : read_json_lines(diagnostic_log_in(*app.data_dir))) {
      if (e.value("code", "") == code) return true;
    }
    return false;
  }

  CoreUpdateStatus run(std::optional<ApprovalProof> proof = std::nullopt,
                       std::optional<StagedReleaseHandle> staged = std::nullopt) {
    return run_core_update(app, controller, CoreUpdateRunMode::Forced, proof, std::move(staged), services);
  }

  ReleaseHost host;
  TestKey key{7};
  MinisignVerifier verifier;
  TempDir dir;
  MapEnvironment env;
  AppHandle app;
  ManagedRuntimeLayout layout;
  CoreUpdateController controller;
  std::shared_ptr<CoreWarmup> warmup = std::make_shared<CoreWarmup>();
  CoreUpdateServices services;
  // Last: its threads borrow everything above and are joined first.
  std::unique_ptr<WorkerGroup> threads = std::make_unique<WorkerGroup>();
};

}  // namespace tavik::testing
