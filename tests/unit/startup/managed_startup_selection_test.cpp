/*
 * Checks how a start chooses the Core to run and what it records about the choice. A managed
 * install is kept if its pointer and file pass the checks and it is not older than the bundled
 * Core; otherwise the pointer is set aside and the bundled Core is promoted, or used in place when
 * promotion fails. The fixture arranges those files, and inputs() supplies the bundled version and
 * a promotion that can be made to fail. Results show in the selected path, the controller's status
 * and rebind flag, the state file, the pointer files and the events, which must agree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/settings_overview.h"
#include "core/discovery.h"
#include "core/process.h"
#include "core_update/state_file.h"
#include "core_update/support.h"
#include "records/diagnostics.h"
#include "startup/runtime_selection.h"
#include "unit/core_update/managed_diagnostic_lines.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

const std::string kCommit(40, 'c');

// SetUp and TearDown reset the process-wide diagnostics and selected path, but not env,
// controller, bundled or promotion_fails. A test that loops over cases has to put back whichever
// of these its rows change.
class StartupSelection : public ::testing::Test {
 public:
  TempDir dir;
  // A PATH without a real directory keeps programs installed on the machine out of the tests.
  MapEnvironment env{{{"PATH", "/nonexistent"}}};
  AppHandle app;
  ManagedRuntimeLayout layout;
  CoreUpdateController controller;
  // Without a value, the inputs report that the bundled release is unknown, which is separate from
  // the bundled file being absent.
  std::optional<std::string> bundled = "3.1.0";
  bool promotion_fails = false;

  void SetUp() override {
    reset_diagnostic_state();
    reset_selected_core_path_for_tests();
    fs::create_directories(dir / "app");
    // This file beside the app's executable is both the source of a promotion and the fallback
    // when promotion fails. Tests for a build without a Core delete it after SetUp.
    write_file(dir / "app/qen-tavik", "#!/bin/sh\necho bundled\n", 0755);
    // Differs from the Core versions used in the tests, so the app's own version cannot pass for a
    // Core's.
    app.version = "3.0.96";
    app.env = &env;
    app.data_dir = dir / "data";
    app.executable = dir / "app/qen-tavik-desktop";
    layout = *managed_runtime_layout(app);
  }
  void TearDown() override {
    reset_selected_core_path_for_tests();
    reset_diagnostic_state();
  }

  // The callbacks capture the fixture and read bundled and promotion_fails when they are called,
  // so the result must not outlive the fixture.
  StartupRuntimeInputs inputs() {
    StartupRuntimeInputs in;
    in.bundled_release = [this]() -> std::optional<BundledCoreRelease> {
      if (!bundled) return std::nullopt;
      return BundledCoreRelease{*bundled, *parse_core_version(*bundled)};
    };
    in.promote = [this](const ManagedRuntimeLayout& l) -> std::expected<StagedBundledCore, CoreUpdateError> {
      // The failure is simulated before any staging, so it leaves no files behind. Otherwise the
      // real staging code runs on the temporary layout.
      if (promotion_fails) return std::unexpected(CoreUpdateError::stage_failed("disk full"));
      return stage_bundled_core(l, BundledInstallInputs{app.executable, {bundled.value_or(""), kCommit, "{}"}});
    };
    return in;
  }

  // A managed install of `version` whose pointer matches its file.
  ManagedCorePointer install_managed(const std::string& version) {
    // Calling this twice leaves both version directories in place, while the current pointer names
    // the later one. The returned record lets a test spoil one field and write it back.
    const fs::path exe = layout.versions_dir / version / "qen-tavik";
    fs::create_directories(exe.parent_path());
    write_file(exe, "#!/bin/sh\necho managed " + version + "\n", 0755);
    // The digest is taken from the file just written, so changing that file afterwards is enough
    // to make the record fail its integrity check.
    ManagedCorePointer p{std::string(kManagedPointerSchema), version, kCommit, std::string(managed_core_target()),
                         managed_core_relative_path(version), *sha256_file_hex(exe), "2026-01-01T00:00:00+00:00"};
    EXPECT_TRUE(write_managed_pointer(layout, p));
    return p;
  }

  // The default inputs make record changes at once, so the returned held records are not needed
  // here.
  void run() { select_startup_runtime(app, controller, inputs()); }

  std::vector<nlohmann::json> events() const { return tavik::testing::diagnostic_lines(dir / "data"); }
  // "event/outcome/code" of every event, for comparing sequences.
  std::vector<std::string> event_words() const {
    std::vector<std::string> words;
    for (const auto& e : events()) {
      std::string w = e.value("event", "") + "/" + e.value("outcome", "");
      // An event without a code, or with a null one, gives two words instead of three, as in
      // "runtime_selection/selected".
      if (e.contains("code") && e["code"].is_string()) w += "/" + e["code"].get<std::string>();
      words.push_back(w);
    }
    return words;
  }
  fs::path managed_exe(const std::string& version) const {
    // Resolves links in the temporary path so it can equal the selected path. canonical throws for
    // a missing file, so the version has to be installed by the time of the call.
    return fs::canonical(layout.versions_dir / version / "qen-tavik");
  }
};

// Rejected pointers are renamed to current.<reason>.json and the bundled 3.1.0 is promoted in
// their place. In every row the status ends as "current" and a hook rebind is pending, whichever
// Core was chosen.
TEST_F(StartupSelection, DecisionTable) {
  struct Case {
    std::string name;
    std::function<void(StartupSelection&)> arrange;
    std::string message;
    // Expected both in the controller's status and as the last version in the state file.
    std::optional<std::string> current;
    std::optional<std::string> selected_version;  // the managed version selected; none: cleared
    std::vector<std::string> set_aside;           // files current.<reason>.json expected afterwards
    std::vector<std::string> events;
  };
  const std::string ready = "QEN Tavik is ready.";
  const std::string fallback = "Using the reviewed QEN Tavik Core bundled with Desktop.";
  const std::string done = "managed_core_initialize/completed";
  // A kept managed Core logs these same words, so the selected path is what tells a promotion from
  // a keep.
  const std::string promoted = "runtime_selection/selected";
  // The pointer still holds the digest of the old text. Version 3.2.0 is newer than the bundled
  // 3.1.0, so age cannot be the reason for the rejection.
  const auto bad_digest = [](StartupSelection& t) {
    t.install_managed("3.2.0");
    write_file(t.layout.versions_dir / "3.2.0/qen-tavik", "#!/bin/sh\necho swapped\n", 0755);
  };
  // Age is compared as versions, with a pre-release below its release: 3.0.9 and 3.1.0-rc.1 both
  // lose to the bundled 3.1.0, while an equal 3.1.0 is kept.
  const Case cases[] = {
      {"fresh install promotes the bundled Core", [](StartupSelection&) {}, ready, "3.1.0", "3.1.0", {},
       {promoted, done}},
      {"managed equal to bundled is kept", [](StartupSelection& t) { t.install_managed("3.1.0"); }, ready, "3.1.0",
       "3.1.0", {}, {"runtime_selection/selected", done}},
      {"newer managed is kept", [](StartupSelection& t) { t.install_managed("3.2.0"); }, ready, "3.2.0", "3.2.0", {},
       {"runtime_selection/selected", done}},
      {"one patch older is superseded", [](StartupSelection& t) { t.install_managed("3.0.9"); }, ready, "3.1.0",
       "3.1.0", {"superseded"}, {"runtime_selection/ignored/managed_core_superseded", promoted, done}},
      {"pre-release of the bundled version is superseded",
       [](StartupSelection& t) { t.install_managed("3.1.0-rc.1"); }, ready, "3.1.0", "3.1.0", {"superseded"},
       {"runtime_selection/ignored/managed_core_superseded", promoted, done}},
      {"unknown bundled version skips the age check",
       [](StartupSelection& t) {
         // 3.0.1 would be superseded by 3.1.0; with no bundled version there is nothing to compare
         // it with, so it stays.
         t.bundled.reset();
         t.install_managed("3.0.1");
       },
       ready, "3.0.1", "3.0.1", {}, {"runtime_selection/selected", done}},
      {"digest mismatch", bad_digest, ready, "3.1.0", "3.1.0", {"integrity"},
       {"runtime_selection/ignored/managed_integrity_failed", promoted, done}},
      {"unparsable version",
       [](StartupSelection& t) {
         auto p = t.install_managed("3.2.0");
         // Path and digest still match the installed 3.2.0, so the version text alone spoils the
         // record.
         p.version = "three";
         write_managed_pointer(t.layout, p);
       },
       ready, "3.1.0", "3.1.0", {"version-invalid"},
       {"runtime_selection/ignored/managed_version_invalid", promoted, done}},
      {"unsafe relative path",
       [](StartupSelection& t) {
         auto p = t.install_managed("3.2.0");
         // The path climbs out of the managed root, and the record must be refused before that
         // file is used.
         p.relative_path = "../outside/qen-tavik";
         write_managed_pointer(t.layout, p);
       },
       ready, "3.1.0", "3.1.0", {"unsafe"}, {"runtime_selection/ignored/managed_path_invalid", promoted, done}},
      {"invalid pointer",
       [](StartupSelection& t) {
         auto p = t.install_managed("3.2.0");
         // A record for a target other than this build's counts as an invalid pointer, even though
         // its digest matches.
         p.target = "aarch64-apple-darwin";
         write_managed_pointer(t.layout, p);
       },
       ready, "3.1.0", "3.1.0", {"invalid"}, {"runtime_selection/ignored/managed_pointer_invalid", promoted, done}},
      {"promotion fails",
       [](StartupSelection& t) { t.promotion_fails = true; }, fallback, "3.1.0", std::nullopt, {},
       {"runtime_selection/fallback/bundled_promotion_failed", "runtime_selection/selected", done}},
      {"promotion fails without a bundled version",
       [](StartupSelection& t) {
         // The fallback still works, but with no known version both the status and the state file
         // leave it empty.
         t.promotion_fails = true;
         t.bundled.reset();
       },
       fallback, std::nullopt, std::nullopt, {},
       {"runtime_selection/fallback/bundled_promotion_failed", "runtime_selection/selected", done}},
  };
  for (const auto& c : cases) {
    TearDown();
    fs::remove_all(dir / "data");
    // SetUp does not restore these two, and rows above change them.
    bundled = "3.1.0";
    promotion_fails = false;
    SetUp();
    // The controller lives through the whole loop. Without clearing its status and rebind flag, an
    // earlier row could satisfy the checks for this one.
    controller.set_status(default_core_update_status());
    controller.take_hook_rebind_pending();
    c.arrange(*this);
    run();
    const auto status = controller.status();
    EXPECT_EQ(status.status, "current") << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(status.current_version, c.current) << c.name;
    EXPECT_FALSE(status.latest_version) << c.name;
    if (c.selected_version) {
      // In the fallback rows the path must be cleared, since the Core beside the executable is
      // used without a selection.
      EXPECT_EQ(selected_core_path(), managed_exe(*c.selected_version)) << c.name;
    } else {
      EXPECT_FALSE(selected_core_path()) << c.name;
    }
    for (const auto& reason : c.set_aside) {
      EXPECT_TRUE(fs::exists(layout.root / ("current." + reason + ".json"))) << c.name;
    }
    // The exact sequence also shows that no pointer was rejected for a reason the row does not
    // list.
    EXPECT_EQ(event_words(), c.events) << c.name;
    EXPECT_TRUE(controller.hook_rebind_pending()) << c.name;
    auto state = load_core_update_state(layout.update_state_path);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->last_version, c.current) << c.name;
  }
}

// A build that bundles no Core: the promotion fails and nothing lies beside the executable to fall
// back to, so no Core is selected, stored or logged as selected, and the status names no version.
TEST_F(StartupSelection, WithoutABundledCoreNothingIsSelectedOrStored) {
  // The second run starts with an older stored version, which must come through unchanged rather
  // than be replaced by the bundled 3.0.193.
  const std::optional<std::string> stored_before[] = {std::nullopt, "3.0.5"};
  for (const auto& stored : stored_before) {
    SCOPED_TRACE(stored.value_or("no state file"));
    TearDown();
    fs::remove_all(dir / "data");
    SetUp();
    // promotion_fails stays false: the real staging code fails here because its source file is
    // gone.
    fs::remove(dir / "app/qen-tavik");
    bundled = "3.0.193";
    if (stored) {
      fs::create_directories(layout.root);
      write_file(layout.update_state_path, R"({"schema":"qen-tavik-core-update-state.v1","lastVersion":")" +
                                               *stored + R"(","lastCheckedAt":"2026-02-01T08:00:00Z"})");
    }
    controller.set_status(default_core_update_status());
    run();
    EXPECT_FALSE(selected_core_path());
    const auto status = controller.status();
    // The status must not turn to "current", as it does in the fallback rows, where a Core lies
    // beside the executable.
    EXPECT_EQ(status.status, default_core_update_status().status);
    EXPECT_EQ(status.message, default_core_update_status().message);
    EXPECT_FALSE(status.current_version);
    // The stored check time still reaches the status although no Core was chosen.
    EXPECT_EQ(status.last_checked_at, stored ? std::optional<std::string>("2026-02-01T08:00:00Z") : std::nullopt);
    auto state = load_core_update_state(layout.update_state_path);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->last_version, stored);
    EXPECT_EQ(event_words(), (std::vector<std::string>{"runtime_selection/fallback/bundled_promotion_failed",
                                                       "managed_core_initialize/completed"}));
    for (const auto& e : events()) {
      // The field may be present as null; a version text is what must not appear.
      EXPECT_FALSE(e.contains("coreVersion") && e["coreVersion"].is_string()) << e.dump();
      EXPECT_EQ(e.dump().find("selected the reviewed bundled Core"), std::string::npos) << e.dump();
    }
  }
}

// After such a run, the next start with the demo Core named by the override shows that Core's own
// version in the settings, not the bundled release's.
TEST_F(StartupSelection, ALaterRunWithTheOverrideShowsItsOwnCoreVersion) {
  // The first run has no Core at all, and its state file stays on disk for the second run to read.
  fs::remove(dir / "app/qen-tavik");
  bundled = "3.0.193";
  run();

  const fs::path demo = tavik::testing::source_dir() / "tests/fixtures/demo-core/qen-tavik";
  env.set("QEN_TAVIK_DESKTOP_CORE", demo.string());
  env.set("QEN_TAVIK_HOME", (dir / "core-home").string());
  // The demo Core is really started to ask its version, so it needs the system's commands again.
  env.set("PATH", "/usr/bin:/bin");
  // A new controller stands for a new process: what it knows of the first run can come from the
  // state file alone.
  CoreUpdateController later;
  select_startup_runtime(app, later, inputs());
  SettingsOverviewServices services;
  CoreReadSettings read;
  read.run.env = &env;
  // read is captured by reference, which holds because the overview is built while it is still in
  // scope.
  services.probe_version = [&read](const fs::path& core) { return probe_core_version(core, read); };
  auto overview = settings_overview_task(app, &later, services);
  EXPECT_EQ(overview["coreKind"], "override");
  // This is the version the demo Core reports when probed, and it differs from the bundled 3.0.193
  // set above.
  EXPECT_EQ(overview["coreVersion"], "3.1.0");
  EXPECT_NE(overview["coreUpdate"]["currentVersion"], "3.0.193");
}

TEST_F(StartupSelection, OverrideLeavesUpdatesToTheUsersSetup) {
  env.set("QEN_TAVIK_DESKTOP_CORE", "");
  fs::create_directories(layout.root);
  write_file(layout.update_state_path, R"({"schema":"x","lastVersion":"2.9.0","lastCheckedAt":"2026-02-01T08:00:00Z","lastUpdatedAt":"2026-02-02T08:00:00Z"})");
  // A path left from an earlier selection has to be cleared, since the override decides which Core
  // runs.
  set_selected_core_path(fs::path("/somewhere/qen-tavik"));
  run();
  EXPECT_FALSE(selected_core_path());
  EXPECT_EQ(controller.status(),
            (CoreUpdateStatus{"managed_externally",
                              "This window is using a version chosen by your own setup, so this app leaves updates to it.",
                              "2.9.0", std::nullopt, "2026-02-01T08:00:00Z", "2026-02-02T08:00:00Z"}));
  // Compared as raw text: with an override the state file is read for its version and times but
  // not rewritten.
  EXPECT_EQ(read_file(layout.update_state_path),
            R"({"schema":"x","lastVersion":"2.9.0","lastCheckedAt":"2026-02-01T08:00:00Z","lastUpdatedAt":"2026-02-02T08:00:00Z"})");
  EXPECT_FALSE(controller.hook_rebind_pending());
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["runtimeKind"], "override");
  EXPECT_FALSE(ev[0].contains("coreVersion") && ev[0]["coreVersion"].is_string());
  // The closing event takes its version from the state file, while the selection event before it
  // names none.
  EXPECT_EQ(ev[1]["coreVersion"], "2.9.0");
}

TEST_F(StartupSelection, SecondStartWithTheSameInstallAsksNoRebind) {
  install_managed("3.1.0");
  run();
  // Taking the flag also clears it, so the last check sees what the second run alone asks for.
  EXPECT_TRUE(controller.take_hook_rebind_pending());
  run();
  EXPECT_FALSE(controller.hook_rebind_pending());
  EXPECT_EQ(selected_core_path(), managed_exe("3.1.0"));
}

TEST_F(StartupSelection, StateFileKeepsItsSchemaAndTimes) {
  fs::create_directories(layout.root);
  // The file has no lastVersion. The run fills in 3.1.0 from the promoted Core and leaves the
  // custom schema and both times as they were.
  write_file(layout.update_state_path, R"({"schema":"custom","lastCheckedAt":"2026-02-01T08:00:00Z","lastUpdatedAt":"2026-02-02T08:00:00Z"})");
  run();
  auto state = load_core_update_state(layout.update_state_path);
  EXPECT_EQ(state, (PersistentUpdateState{"custom", "2026-02-01T08:00:00Z", "2026-02-02T08:00:00Z", "3.1.0", std::nullopt}));
  EXPECT_EQ(controller.status().last_checked_at, "2026-02-01T08:00:00Z");
  EXPECT_EQ(controller.status().last_updated_at, "2026-02-02T08:00:00Z");
}

TEST_F(StartupSelection, VersionUnreadableRecordIsRestoredAndVerified) {
  auto record = install_managed("3.2.0");
  // The good record is set aside under this name and a spoiled copy takes its place as current, so
  // the run has to reject one and restore the other.
  fs::rename(layout.pointer_path, layout.root / "current.version-unreadable.json");
  auto invalid = record;
  invalid.sha256 = "short";
  write_file(layout.pointer_path, serialize_managed_pointer(invalid));
  run();
  // The restored 3.2.0 is newer than the bundled 3.1.0, so it is kept once it passes the checks.
  EXPECT_EQ(selected_core_path(), managed_exe("3.2.0"));
  EXPECT_FALSE(fs::exists(layout.root / "current.version-unreadable.json"));
  EXPECT_EQ(*parse_managed_pointer(read_file(layout.pointer_path)), record);
  EXPECT_EQ(*parse_managed_pointer(read_file(layout.root / "current.invalid.json")), invalid);
  // The order matters: current.json has to be moved aside before the restored record can take its
  // name.
  EXPECT_EQ(event_words(),
            (std::vector<std::string>{"runtime_selection/ignored/managed_pointer_invalid", "runtime_selection/recovered",
                                      "runtime_selection/selected", "managed_core_initialize/completed"}));

  // An unreadable current.json stays where it is, so nothing is restored over it.
  TearDown();
  fs::remove_all(dir / "data");
  SetUp();
  install_managed("3.2.0");
  fs::rename(layout.pointer_path, layout.root / "current.version-unreadable.json");
  // Unlike the "short" digest above, this text cannot be parsed as a record at all. The run
  // promotes 3.1.0 instead of going back to 3.2.0.
  write_file(layout.pointer_path, "{ not json");
  run();
  EXPECT_EQ(selected_core_path(), managed_exe("3.1.0"));
  EXPECT_TRUE(fs::exists(layout.root / "current.version-unreadable.json"));
}

TEST_F(StartupSelection, RestoredRecordStillFacesEveryCheck) {
  struct Case {
    std::string name;
    // The record comes by reference, so a change to it goes into the file written below; the
    // digest row changes the Core's file instead.
    void (*spoil)(StartupSelection&, ManagedCorePointer&);
    std::string reason;
    std::string code;
  };
  const Case cases[] = {
      {"digest", [](StartupSelection& t, ManagedCorePointer&) {
         write_file(t.layout.versions_dir / "3.2.0/qen-tavik", "#!/bin/sh\necho swapped\n", 0755);
       }, "integrity", "managed_integrity_failed"},
      {"schema", [](StartupSelection&, ManagedCorePointer& p) { p.schema = "other"; }, "invalid",
       "managed_pointer_invalid"},
      {"target", [](StartupSelection&, ManagedCorePointer& p) { p.target = "aarch64-apple-darwin"; }, "invalid",
       "managed_pointer_invalid"},
  };
  for (const auto& c : cases) {
    TearDown();
    fs::remove_all(dir / "data");
    SetUp();
    auto record = install_managed("3.2.0");
    c.spoil(*this, record);
    // With no current pointer, the set-aside record is the one the run turns to first.
    fs::remove(layout.pointer_path);
    write_file(layout.root / "current.version-unreadable.json", serialize_managed_pointer(record));
    run();
    EXPECT_EQ(selected_core_path(), managed_exe("3.1.0")) << c.name;
    EXPECT_TRUE(fs::exists(layout.root / ("current." + c.reason + ".json"))) << c.name;
    auto words = event_words();
    ASSERT_GE(words.size(), 2u) << c.name;
    // Recovery is logged before the rejection: the record is restored first and then judged like
    // any other pointer, so it ends up under its reason's name.
    EXPECT_EQ(words[0], "runtime_selection/recovered") << c.name;
    EXPECT_EQ(words[1], "runtime_selection/ignored/" + c.code) << c.name;
  }
}

// The managed runtime's records, as the versions that share them read them: every file but the
// Core copies (which no record names until one does) and the state file, pointers compared
// without their install time.
std::map<std::string, std::string> runtime_records(const ManagedRuntimeLayout& layout) {
  std::map<std::string, std::string> records;
  // With an error code the iterator does not throw for a missing root; the loop simply has nothing
  // to visit.
  std::error_code none;  // no root yet: no records
  for (const auto& e : fs::recursive_directory_iterator(layout.root, none)) {
    const std::string name = fs::relative(e.path(), layout.root).string();
    if (!e.is_regular_file() || name.starts_with("versions/") || e.path() == layout.update_state_path) continue;
    auto pointer = parse_managed_pointer(read_file(e.path()));
    // The two runs being compared promote at different moments, so this time would differ even
    // when the records agree.
    if (pointer) pointer->installed_at.clear();
    // A file that does not parse as a pointer, such as a broken current.json, is compared by its
    // raw text.
    records[name] = pointer ? serialize_managed_pointer(*pointer) : read_file(e.path());
  }
  return records;
}

// While the start may still be undone (an update's first start), the selection changes no record:
// the version put back finds current.json as it left it, not a newer bundled Core this version
// promoted, while this process runs the Core it chose. Made once the start is confirmed, the held
// changes leave what the same selection leaves at once. A repair or update holding the Core
// update lock by then chooses the Core itself: the held changes are dropped.
TEST_F(StartupSelection, AHeldSelectionChangesNoRecordUntilItsChangesAreMade) {
  struct Case {
    const char* name;
    std::function<void(StartupSelection&)> arrange;
  };
  const Case cases[] = {
      {"a fresh install", [](StartupSelection&) {}},
      {"an older managed Core", [](StartupSelection& t) { t.install_managed("3.0.9"); }},
      {"a managed Core whose file changed",
       [](StartupSelection& t) {
         t.install_managed("3.2.0");
         write_file(t.layout.versions_dir / "3.2.0/qen-tavik", "#!/bin/sh\necho swapped\n", 0755);
       }},
      {"an invalid record beside one set aside for an unreadable version",
       [](StartupSelection& t) {
         auto record = t.install_managed("3.2.0");
         fs::rename(t.layout.pointer_path, t.layout.root / kVersionUnreadableRecordName);
         record.sha256 = "short";
         write_file(t.layout.pointer_path, serialize_managed_pointer(record));
       }},
      {"a switch that did not finish",
       [](StartupSelection& t) {
         // The backup holds 3.2.0 while current.json, last written for 3.3.0, is unreadable, as if
         // the switch had stopped midway.
         const auto before = t.install_managed("3.2.0");
         t.install_managed("3.3.0");
         write_switch_backup(t.layout, before);
         write_file(t.layout.pointer_path, "{ not json");
       }},
  };
  // Both runs of a case must begin from the same records, so the data directory is emptied and the
  // arrangement repeated.
  const auto start_again = [this](const Case& c) {
    TearDown();
    fs::remove_all(dir / "data");
    SetUp();
    c.arrange(*this);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_again(c);
    run();
    // These are saved now because starting again deletes the files and clears the selected path.
    const auto made_at_once = runtime_records(layout);
    const auto chosen = selected_core_path();
    const auto status = core_update_status(controller);

    start_again(c);
    const auto before = runtime_records(layout);
    StartupRuntimeInputs held_inputs = inputs();
    held_inputs.changes = RuntimeRecordChanges::Held;
    // A fresh controller, so its status cannot come from the run that made its changes at once.
    CoreUpdateController watched;
    HeldRuntimeRecords held = select_startup_runtime(app, watched, held_inputs);
    EXPECT_EQ(runtime_records(layout), before) << "a record changed while the start may still be undone";
    // Holding the records back must not change which Core this process runs, or the version its
    // status shows.
    EXPECT_EQ(selected_core_path(), chosen);
    EXPECT_EQ(core_update_status(watched).current_version, status.current_version);
    {
      // "locked" tells this thread that the lock is held, and "done" tells the other thread to let
      // it go.
      std::promise<void> locked, done;
      std::thread repair([&] {
        const auto lock = watched.lock_update();
        locked.set_value();
        done.get_future().wait();
      });
      // Without this wait the changes could be applied before the other thread has the lock, and
      // the refusal would not be tested.
      locked.get_future().wait();
      // The call has to refuse rather than wait, since the lock is not released until the next
      // line. held is not moved here because it is applied again below.
      EXPECT_FALSE(apply_held_runtime_records(held, watched));
      // Must come before the join: the other thread keeps the lock until it gets this signal.
      done.set_value();
      repair.join();
    }
    EXPECT_EQ(runtime_records(layout), before) << "changes made under a repair's lock";
    // With the lock free, the same held changes go through and must give the records of the run
    // that made them at once.
    EXPECT_TRUE(apply_held_runtime_records(std::move(held), watched));
    EXPECT_EQ(runtime_records(layout), made_at_once);
  }
}

// Without a usable data directory the selection does nothing: an already selected path, the status
// and the rebind flag stay as they were.
TEST_F(StartupSelection, UnavailableLayoutSkipsTheSelection) {
  app.data_dir.reset();
  set_selected_core_path(fs::path("/kept"));
  run();
  EXPECT_EQ(selected_core_path(), fs::path("/kept"));
  EXPECT_EQ(controller.status(), default_core_update_status());
  EXPECT_FALSE(controller.hook_rebind_pending());

  app.data_dir = dir / "blocked";
  // Here the directory is configured but a file occupies its place, so nothing can be created
  // below it; the status must again stay at its default.
  write_file(dir / "blocked", "a file where the data directory should be");
  run();
  EXPECT_EQ(controller.status(), default_core_update_status());
}

}  // namespace
}  // namespace tavik
