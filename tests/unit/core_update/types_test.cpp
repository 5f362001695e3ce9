/*
 * Checks the rules around a Core update: which channel a version belongs to, which approval values
 * reach the Core, when the selected Core must be reconciled with the installed one, and how hooks
 * are bound again. The first tests are plain tables. The Reconcile fixture installs a real managed
 * Core in a temporary directory and watches the controller, the selected path and the state file
 * together. The Rebind fixture runs a shell script as the Core and reads back its log of calls.
 * The selected path is shared by the whole process, so it has to be reset around each reconcile
 * test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/discovery.h"
#include "core_update/bundled.h"
#include "core_update/managed.h"
#include "core_update/state_file.h"
#include "core_update/types.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// Only alpha versions leave the stable channel, in the long form and in the short form "3.1.0a4".
// Beta, rc, missing and unreadable versions all count as stable, and "alphabet" is not alpha.
TEST(CoreChannels, StableAndAlphaVersions) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},      {"not a version", true},   {"3.0.0", true},        {"3.0.0-alpha", false},
      {"3.0.0-alpha.7", false},  {"3.1.0a4", false},        {"3.0.0-alphabet", true}, {"3.1.0-beta.1", true},
      {"3.1.0-rc.1", true},
  };
  for (const auto& [text, stable] : cases) {
    std::optional<std::string_view> view;
    if (text) view = *text;
    EXPECT_EQ(is_stable_core_version(view), stable) << text.value_or("(none)");
  }
}

// A preference of "stable" or "beta" decides by itself, whatever version runs. Any other text,
// such as "nightly" or an empty one, falls back to the app's own version. A two-part version does
// not count as stable.
TEST(DesktopChannels, PreferenceThenOwnVersion) {
  AppHandle release;
  release.version = "3.0.96";
  AppHandle beta;
  beta.version = "3.1.0-beta.2";
  EXPECT_TRUE(is_stable_app_version(release));
  EXPECT_FALSE(is_stable_app_version(beta));
  EXPECT_FALSE(is_stable_version_text("3.0"));
  EXPECT_TRUE(uses_stable_desktop_channel("stable", beta));
  EXPECT_FALSE(uses_stable_desktop_channel("beta", release));
  EXPECT_TRUE(uses_stable_desktop_channel("nightly", release));
  EXPECT_FALSE(uses_stable_desktop_channel("", beta));
}

// A password is still passed on after two hours. A code lasts thirty seconds, the limit included,
// and is gone one nanosecond later. A negative age, where the proof is dated after now, keeps the
// code.
TEST(ApprovalProofEnv, PasswordAlwaysCodeForThirtySeconds) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point(hours(5));
  struct Case {
    std::optional<ApprovalProof> proof;
    steady_clock::duration age;
    EnvPairs pairs;
  };
  const Case cases[] = {
      {std::nullopt, {}, {}},
      {ApprovalProof{{}, {}, t0}, {}, {}},
      {ApprovalProof{"pw", {}, t0}, hours(2), {{"QEN_TAVIK_APPROVAL_PASSWORD", "pw"}}},
      {ApprovalProof{{}, "123456", t0}, seconds(30), {{"QEN_TAVIK_APPROVAL_TOTP_CODE", "123456"}}},
      {ApprovalProof{{}, "123456", t0}, seconds(30) + nanoseconds(1), {}},
      {ApprovalProof{{}, "123456", t0}, -seconds(5), {{"QEN_TAVIK_APPROVAL_TOTP_CODE", "123456"}}},
      {ApprovalProof{"pw", "1", t0}, {}, {{"QEN_TAVIK_APPROVAL_PASSWORD", "pw"}, {"QEN_TAVIK_APPROVAL_TOTP_CODE", "1"}}},
  };
  // The current time is an argument, so ages are tested without waiting.
  for (const auto& c : cases) EXPECT_EQ(approval_proof_env(c.proof, t0 + c.age), c.pairs);
}

// "cursor" and "omp" are added to every list. Sorting goes by character code and names are
// compared whole with case, so "Cursor" stays beside "cursor", and "omp-x" does not stand in for
// "omp".
TEST(HookRebindHarnesses, AddsDefaultsSortsAndDedupes) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{}, {"cursor", "omp"}},
      {{"omp", "claude", "omp"}, {"claude", "cursor", "omp"}},
      {{"Cursor"}, {"Cursor", "cursor", "omp"}},
      {{"omp-x", "cursor"}, {"cursor", "omp", "omp-x"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hook_rebind_harnesses(in), out);
}

// Reconciling is needed when the running version or the discovered path is missing or differs from
// the installed one. Paths that differ only by a doubled slash, a "./" or a trailing slash are
// equal. An empty pointer version means there is nothing to reconcile to.
TEST(ReconcileNeeded, VersionsAndPaths) {
  struct Case {
    std::optional<std::string> current;
    std::optional<fs::path> discovered;
    std::string pointer_version;
    bool needed;
  };
  const fs::path installed = "/d/core/versions/3.1.0/qen-tavik";
  const Case cases[] = {
      {"3.1.0", installed, "3.1.0", false},
      {"3.1.0", fs::path("/d/core/versions/3.1.0//qen-tavik"), "3.1.0", false},
      {"3.1.0", fs::path("/d/core/./versions/3.1.0/qen-tavik/"), "3.1.0", false},
      {"3.0.0", installed, "3.1.0", true},
      {std::nullopt, installed, "3.1.0", true},
      {"3.1.0", std::nullopt, "3.1.0", true},
      {"3.1.0", fs::path("/app/qen-tavik"), "3.1.0", true},
      {std::nullopt, installed, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconcile_needed(c.current, c.discovered, c.pointer_version, installed), c.needed)
        << c.discovered.value_or("(none)");
  }
}

// A data directory with a verified managed Core and a bundled Core beside the executable.
class Reconcile : public ::testing::Test {
 public:
  // The members are public because the table in ChangesNothingWhenRefused reaches them through a
  // Reconcile&, which protected access from a test's derived class would not allow.
  TempDir dir;
  MapEnvironment env{{{"PATH", "/nonexistent"}}};
  AppHandle app;
  ManagedRuntimeLayout layout;
  CoreUpdateController controller;

  // Runs before each test, and once more per row when ChangesNothingWhenRefused calls it by hand.
  void SetUp() override {
    reset_selected_core_path_for_tests();
    fs::create_directories(dir / "app");
    write_file(dir / "app/qen-tavik", "#!/bin/sh\necho bundled\n", 0755);
    app.env = &env;
    app.data_dir = dir / "data";
    app.executable = dir / "app/qen-tavik-desktop";
    layout = *managed_runtime_layout(app);
    const std::string commit(40, 'a');
    ASSERT_TRUE(install_bundled_core(layout, BundledInstallInputs{app.executable, {"3.1.0", commit, "{}"}}));
    // Cleared again after the install, so that a path found later can only come from the reconcile
    // under test.
    reset_selected_core_path_for_tests();
  }
  void TearDown() override { reset_selected_core_path_for_tests(); }
  // Links are resolved so that the result compares equal to the selected path even when the
  // temporary directory is reached through a link.
  fs::path installed() const { return fs::canonical(layout.versions_dir / "3.1.0/qen-tavik"); }
};

// The old status is "failed", but its latest version is the one installed, so reconciling turns it
// into "current" and replaces the message.
TEST_F(Reconcile, SelectsTheVerifiedManagedCore) {
  CoreUpdateStatus status = default_core_update_status();
  status.status = "failed";
  status.latest_version = "3.1.0";
  controller.set_status(status);
  reconcile_core_update_status(app, controller);
  EXPECT_EQ(selected_core_path(), installed());
  auto now = controller.status();
  EXPECT_EQ(now.status, "current");
  EXPECT_EQ(now.message, "QEN Tavik is ready.");
  EXPECT_EQ(now.current_version, "3.1.0");
  // Taking the flag also clears it. That lets the check after the second reconcile prove that it
  // was not raised again.
  EXPECT_TRUE(controller.take_hook_rebind_pending());
  EXPECT_EQ(load_core_update_state(layout.update_state_path)->last_version, "3.1.0");

  // In line now: a second reconcile changes nothing.
  reconcile_core_update_status(app, controller);
  EXPECT_FALSE(controller.hook_rebind_pending());
}

// The installed 3.1.0 is not the latest 3.2.0, so calling it current would be wrong: the version
// is filled in, and the word stays at its default, "idle".
TEST_F(Reconcile, KeepsTheWordUnlessLatestMatches) {
  CoreUpdateStatus status = default_core_update_status();
  status.latest_version = "3.2.0";
  controller.set_status(status);
  reconcile_core_update_status(app, controller);
  EXPECT_EQ(controller.status().status, "idle");
  EXPECT_EQ(controller.status().current_version, "3.1.0");
}

TEST_F(Reconcile, ChangesNothingWhenRefused) {
  struct Case {
    std::string name;
    void (*arrange)(Reconcile&);
  };
  const Case cases[] = {
      {"override set empty", [](Reconcile& t) { t.env.set("QEN_TAVIK_DESKTOP_CORE", ""); }},
      {"checking",
       [](Reconcile& t) {
         auto s = default_core_update_status();
         s.status = "checking";
         t.controller.set_status(s);
       }},
      {"managed externally",
       [](Reconcile& t) {
         auto s = default_core_update_status();
         s.status = "managed_externally";
         t.controller.set_status(s);
       }},
      {"digest mismatch",
       [](Reconcile& t) { write_file(t.layout.versions_dir / "3.1.0/qen-tavik", "#!/bin/sh\necho x\n", 0755); }},
      {"no pointer", [](Reconcile& t) { fs::remove(t.layout.pointer_path); }},
      {"no data directory", [](Reconcile& t) { t.app.data_dir.reset(); }},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    controller.set_status(default_core_update_status());
    c.arrange(*this);
    // Taken after the arrangement, because some rows set a status of their own, and that one has
    // to survive.
    const auto before = controller.status();
    reconcile_core_update_status(app, controller);
    EXPECT_EQ(controller.status(), before) << c.name;
    EXPECT_FALSE(selected_core_path()) << c.name;
    EXPECT_FALSE(controller.take_hook_rebind_pending()) << c.name;
  }
}

// A pointer file that is valid JSON but names no version gives no installed version.
TEST_F(Reconcile, InstalledVersion) {
  EXPECT_EQ(installed_managed_core_version(app), "3.1.0");
  write_file(layout.pointer_path, "{}");
  EXPECT_FALSE(installed_managed_core_version(app));
}

// A Core stand-in that logs its arguments and fails for the harness named in fail-on.
class Rebind : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so dir has to be declared first.
  fs::path core = dir / "qen-tavik";
  MapEnvironment env{{{"PATH", "/usr/bin:/bin"}}};
  CoreRunSettings settings;

  void SetUp() override {
    // Each run appends one line: the arguments, a space, then "pw" if the password variable is
    // set. Without a password the line therefore ends in a space, which the expected texts below
    // contain. With no fail-on file the name to fail for is empty and matches none of the
    // arguments used here.
    write_file(core,
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo \"$* ${QEN_TAVIK_APPROVAL_PASSWORD:+pw}\" >> \"$d/calls\"\n"
               "fail=$(cat \"$d/fail-on\" 2>/dev/null || true)\n"
               "for a in \"$@\"; do if [ \"$a\" = \"$fail\" ]; then\n"
               "  echo '{\"error\":\"approval_gate_locked\",\"message\":\"Approve it.\"}'; exit 3; fi; done\n",
               0755);
    settings.env = &env;
  }
  std::string calls() { return fs::exists(dir / "calls") ? read_file(dir / "calls") : ""; }
};

// From 3.0.101 on, one call installs all harnesses; older versions get one call each. An alpha of
// 3.0.101 sorts below it and so counts as older, and an unknown or unreadable version takes the
// single calls as well.
TEST_F(Rebind, BatchedFromThreeZeroOneZeroOne) {
  const std::vector<std::string> three{"claude", "cursor", "omp"};
  struct Case {
    std::optional<std::string> version;
    std::string calls;
  };
  const Case cases[] = {
      {"3.0.101", "install claude cursor omp --json \n"},
      {"3.1.0", "install claude cursor omp --json \n"},
      {"3.0.100", "install claude --json \ninstall cursor --json \ninstall omp --json \n"},
      {"3.0.101-alpha.1", "install claude --json \ninstall cursor --json \ninstall omp --json \n"},
      {"garbage", "install claude --json \ninstall cursor --json \ninstall omp --json \n"},
      {std::nullopt, "install claude --json \ninstall cursor --json \ninstall omp --json \n"},
  };
  for (const auto& c : cases) {
    // The script appends to its log, so the previous row's calls have to go first.
    fs::remove(dir / "calls");
    EXPECT_TRUE(rebind_core_hooks(core, three, std::nullopt, c.version, settings));
    EXPECT_EQ(calls(), c.calls) << c.version.value_or("(none)");
  }
}

TEST_F(Rebind, FailuresBecomeProtectedAppErrors) {
  write_file(dir / "fail-on", "cursor\n");
  const std::vector<std::string> three{"claude", "cursor", "omp"};
  auto batched = rebind_core_hooks(core, three, ApprovalProof{"secret", {}}, "3.2.0", settings);
  ASSERT_FALSE(batched);
  // The script failed on "cursor", but a batched call does not tell which harness it was, so the
  // error names the first of the list. The message comes from the JSON on standard output.
  EXPECT_EQ(batched.error(), CoreUpdateError::protected_app_needs_approval("claude", "Approve it."));
  // The password reaches the Core through its environment: the log shows the "pw" marker and no
  // extra argument.
  EXPECT_EQ(calls(), "install claude cursor omp --json pw\n");

  fs::remove(dir / "calls");
  auto single = rebind_core_hooks(core, three, std::nullopt, "3.0.0", settings);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().app(), "cursor");
  // Single calls stop at the first failure, so "omp" is never tried and the error can name
  // "cursor" exactly.
  EXPECT_EQ(calls(), "install claude --json \ninstall cursor --json \n");

  // A Core that cannot be started is a failed reconnect, not a request for approval, and again
  // names the first harness.
  auto missing = rebind_core_hooks(dir / "absent", three, std::nullopt, "3.2.0", settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreUpdateError::Kind::ProtectedAppReconnectFailed);
  EXPECT_EQ(missing.error().app(), "claude");
  // With no harnesses there is nothing to bind, and that is a success.
  EXPECT_TRUE(rebind_core_hooks(core, {}, std::nullopt, "3.0.0", settings));
}

// Runs the batched call against the demo Core, which logs its arguments under QEN_TAVIK_HOME and
// plays back the scenario given in its environment.
TEST(RebindDemoCore, BatchedInstallThroughTheDemoCore) {
  TempDir home;
  const fs::path demo = tavik::testing::source_dir() / "tests/fixtures/demo-core/qen-tavik";
  MapEnvironment env{{{"PATH", "/usr/bin:/bin"}, {"QEN_TAVIK_HOME", home.path().string()}}};
  CoreRunSettings settings;
  settings.env = &env;
  ASSERT_TRUE(rebind_core_hooks(demo, hook_rebind_harnesses({}), std::nullopt, "3.1.0", settings));
  EXPECT_NE(read_file(home / "demo-invocations.jsonl").find(R"("argv": ["install", "cursor", "omp", "--json"])"),
            std::string::npos);

  // The message is only blanks and the error code is not the approval one, so the result is a
  // failed reconnect that takes its detail, "disk full", from standard error.
  env.set("QEN_TAVIK_DEMO_SCENARIO",
          R"({"install":{"exit":1,"stdout":"{\"error\":\"install_broken\",\"message\":\"  \"}","stderr":"disk full"}})");
  auto failed = rebind_core_hooks(demo, hook_rebind_harnesses({}), std::nullopt, "3.1.0", settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreUpdateError::protected_app_reconnect_failed("cursor", "disk full"));
}

}  // namespace
}  // namespace tavik
