/*
 * Covers the managed runtime folder: its layout, the pointer file that names the installed Core,
 * the shim that runs it, and the repair steps around them. A pointer passes through three separate
 * gates: parsing checks its shape, read_installed_pointer checks its values, and
 * resolve_installed_core_path checks that its relative path stays inside the root. The tests work
 * on real folders and run the shim as a process. The selected Core path is state shared by the
 * whole process, so the test that changes it resets it before and after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/discovery.h"
#include "core_update/managed.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

const std::string kSha(64, 'a');
const std::string kPointerCommit(40, 'b');

// The fields follow the order that the array form of the pointer uses. Target and relative path
// come from the production helpers, so the pointer is valid on whichever platform the test is
// built for.
ManagedCorePointer valid_pointer(std::string version = "3.1.0") {
  return {std::string(kManagedPointerSchema), version, kPointerCommit, std::string(managed_core_target()),
          managed_core_relative_path(version), kSha, "2026-01-02T03:04:05+00:00"};
}

ManagedRuntimeLayout layout_in(const TempDir& dir) { return *managed_runtime_layout_at(dir.path()); }

TEST(ManagedLayout, PathsUnderTheDataDirectory) {
  AppHandle app;
  app.data_dir = "/d";
  auto layout = managed_runtime_layout(app);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->root, "/d/core");
  EXPECT_EQ(layout->versions_dir, "/d/core/versions");
  EXPECT_EQ(layout->cache_dir, "/d/core/cache");
  EXPECT_EQ(layout->pointer_path, "/d/core/current.json");
  EXPECT_EQ(layout->update_state_path, "/d/core/update-state.json");
  EXPECT_EQ(managed_shim_path("/d/core"), "/d/core/current-qen-tavik");
  AppHandle unknown;
  // Without a data directory there is nowhere to put the runtime, which is an error and not a
  // fallback to some other folder.
  unknown.data_dir.reset();
  ASSERT_FALSE(managed_runtime_layout(unknown));
  EXPECT_EQ(managed_runtime_layout(unknown).error().kind(), CoreUpdateError::Kind::StageFailed);
}

TEST(ManagedPointer, ParseRules) {
  const std::string full = serialize_managed_pointer(valid_pointer());
  struct Case {
    std::string text;
    bool readable;
  };
  // Parsing judges shape and not meaning, so "s" passes as a schema. Unknown keys are ignored and
  // an array of exactly seven strings is accepted, but a repeated key, a missing field, a number
  // in place of a string, a byte order mark or trailing text makes the pointer unreadable.
  const Case cases[] = {
      {full, true},
      {R"({"extra":1,"schema":"s","version":"v","sourceCommit":"c","target":"t","relativePath":"r","sha256":"h","installedAt":"i"})",
       true},
      {R"(["s","v","c","t","r","h","i"])", true},
      {R"(["s","v","c","t","r","h"])", false},
      {R"({"schema":"s","version":"v","sourceCommit":"c","target":"t","relativePath":"r","sha256":"h"})", false},
      {R"({"schema":"s","schema":"s","version":"v","sourceCommit":"c","target":"t","relativePath":"r","sha256":"h","installedAt":"i"})",
       false},
      {R"({"schema":1,"version":"v","sourceCommit":"c","target":"t","relativePath":"r","sha256":"h","installedAt":"i"})",
       false},
      {full + " x", false},
      {"\xEF\xBB\xBF" + full, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_managed_pointer(c.text).has_value(), c.readable) << c.text;
  EXPECT_EQ(parse_managed_pointer(full), valid_pointer());
}

TEST(ManagedPointer, ValidationTable) {
  struct Case {
    std::string name;
    void (*edit)(ManagedCorePointer&);
    bool valid;
  };
  // Each edit changes one field of a valid pointer, so that field alone explains the result. Hex
  // digits may be in either case, but their number is fixed at 64 for the digest and 40 for the
  // commit.
  const Case cases[] = {
      {"as written", [](ManagedCorePointer&) {}, true},
      {"upper-case digest", [](ManagedCorePointer& p) { p.sha256 = std::string(64, 'F'); }, true},
      {"63 digits", [](ManagedCorePointer& p) { p.sha256 = std::string(63, 'a'); }, false},
      {"a g", [](ManagedCorePointer& p) { p.sha256[10] = 'g'; }, false},
      {"short commit", [](ManagedCorePointer& p) { p.source_commit = std::string(39, 'a'); }, false},
      {"upper commit", [](ManagedCorePointer& p) { p.source_commit = std::string(40, 'C'); }, true},
      {"schema", [](ManagedCorePointer& p) { p.schema = "qen-tavik-core-install.v2"; }, false},
      {"target", [](ManagedCorePointer& p) { p.target = "aarch64-apple-darwin"; }, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto p = valid_pointer();
    c.edit(p);
    write_file(dir / "current.json", serialize_managed_pointer(p) + "\n");
    // The outer result fails when the file is missing or cannot be parsed, as at the end of this
    // test. A pointer that parses but holds bad values succeeds outside and carries its error
    // inside, so callers can tell the two apart.
    auto read = read_installed_pointer(dir / "current.json");
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(describe_core_update_error(read->error()),
                "The Core update manifest is invalid: installed Core pointer is invalid");
    }
  }
  EXPECT_FALSE(read_installed_pointer(dir / "missing.json"));
  write_file(dir / "bad.json", "{");
  EXPECT_FALSE(read_installed_pointer(dir / "bad.json"));
}

TEST(ManagedPointer, WriteProducesPointerAndExactShim) {
  TempDir dir;
  auto layout = layout_in(dir);
  ASSERT_TRUE(write_managed_pointer(layout, valid_pointer()));
  EXPECT_EQ(read_file(layout.pointer_path), serialize_managed_pointer(valid_pointer()) + "\n");
  EXPECT_TRUE(read_file(layout.pointer_path).starts_with("{\n  \"schema\": \"qen-tavik-core-install.v1\",\n"));
  const auto shim = read_file(managed_shim_path(layout.root));
  // The size is fixed separately because the next comparison takes its expected text from the same
  // helper and would not notice a change in it.
  EXPECT_EQ(shim.size(), 383u);
  EXPECT_EQ(shim, managed_shim_text());
  EXPECT_EQ(fs::status(managed_shim_path(layout.root)).permissions() & fs::perms::all, fs::perms(0755));
  // No temporary file may remain beside the pointer and the shim after a successful write.
  for (const auto& entry : fs::directory_iterator(layout.root)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
  auto read = read_installed_pointer(layout.pointer_path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, valid_pointer());
}

TEST(ManagedShim, RunsTheCurrentCoreAndFailsWith127) {
  TempDir dir;
  auto layout = layout_in(dir);
  ASSERT_TRUE(write_managed_pointer(layout, valid_pointer()));
  const auto shim = managed_shim_path(layout.root).string();
  // The pointer already names 3.1.0, but no such Core exists yet. 127 is the shell's usual code
  // for a command that was not found.
  auto missing = tavik::testing::run_process({shim, "x"});
  EXPECT_EQ(missing.exit_code, 127);
  fs::create_directories(layout.root / "versions/3.1.0");
  write_file(layout.root / "versions/3.1.0/qen-tavik", "#!/bin/sh\necho \"core $*\"\n", 0755);
  // $* joins the arguments with spaces, so "a b" and "c" come out as "a b c".
  auto ran = tavik::testing::run_process({shim, "a b", "c"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "core a b c\n");
  // The Core and the shim are still there. The shim looks at the pointer on each run, so without
  // it nothing can be started.
  fs::remove(layout.pointer_path);
  EXPECT_EQ(tavik::testing::run_process({shim}).exit_code, 127);
}

TEST(ResolveInstalledCorePath, SafetyTable) {
  TempDir dir;
  auto root = dir / "core";
  fs::create_directories(root / "versions/1");
  write_file(root / "versions/1/qen-tavik", "x", 0755);
  write_file(dir / "outside", "x", 0755);
  // The link's own path lies inside the root, so a check of the text alone would accept it; its
  // target is outside.
  fs::create_symlink(dir / "outside", root / "versions/1/link");
  struct Case {
    std::string rel;
    std::string error;  // empty: resolves
  };
  const std::string unsafe = "The Core update manifest is invalid: installed Core path is unsafe";
  // Doubled slashes and an inner "." are tolerated, but a leading "./" is not. Any ".." is
  // refused, even in versions/../versions/1/qen-tavik, which would end up inside the root again.
  const Case cases[] = {
      {"versions/1/qen-tavik", ""},
      {"versions//1/qen-tavik", ""},
      {"versions/./1/qen-tavik", ""},
      {"", unsafe},
      {"/etc/passwd", unsafe},
      {"./versions/1/qen-tavik", unsafe},
      {"versions/../versions/1/qen-tavik", unsafe},
      {"..", unsafe},
      {"versions/1/link", "The Core update manifest is invalid: installed Core path escapes the managed runtime root"},
  };
  for (const auto& c : cases) {
    auto r = resolve_installed_core_path(root, c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(*r, fs::canonical(root / "versions/1/qen-tavik"));
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(describe_core_update_error(r.error()), c.error) << c.rel;
    }
  }
  // The path is well formed but nothing is there, so the failure is one of staging and not of an
  // invalid manifest.
  auto gone = resolve_installed_core_path(root, "versions/2/qen-tavik");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CoreUpdateError::Kind::StageFailed);
}

TEST(QuarantinePointer, MovesReplacesAndRefusesLinks) {
  TempDir dir;
  auto layout = layout_in(dir);
  fs::create_directories(layout.root);
  // With no pointer there is nothing to move: the call succeeds and answers false.
  EXPECT_EQ(quarantine_managed_pointer(layout, "invalid"), false);
  write_file(layout.pointer_path, "new");
  // The reason becomes part of the file name, and an older file of the same reason is replaced by
  // the new one.
  write_file(layout.root / "current.integrity.json", "old");
  ASSERT_EQ(quarantine_managed_pointer(layout, "integrity"), true);
  EXPECT_EQ(read_file(layout.root / "current.integrity.json"), "new");
  EXPECT_FALSE(fs::exists(layout.pointer_path));

  write_file(dir / "elsewhere.json", "x");
  // A link is refused and left in place, so quarantine does not act on a pointer that really lives
  // elsewhere.
  fs::create_symlink(dir / "elsewhere.json", layout.pointer_path);
  auto refused = quarantine_managed_pointer(layout, "invalid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe_core_update_error(refused.error()),
            "The Core update manifest is invalid: installed Core pointer is not a regular file");
  EXPECT_TRUE(fs::is_symlink(layout.pointer_path));
}

TEST(RestoreAfterFailedRepair, PutsSelectionAndBackupBack) {
  TempDir dir;
  auto root = dir / "core";
  fs::create_directories(root);
  reset_selected_core_path_for_tests();

  // The last argument says whether a backup has to come back. With false no backup file is needed,
  // and just the selection is restored.
  ASSERT_TRUE(restore_pointer_after_failed_repair(root, fs::path("/x/qen-tavik"), false));
  EXPECT_EQ(selected_core_path(), fs::path("/x/qen-tavik"));

  write_file(root / "current.before-desktop-repair.json", "backup");
  // An empty previous path clears the selection that the step above had set.
  ASSERT_TRUE(restore_pointer_after_failed_repair(root, std::nullopt, true));
  EXPECT_EQ(read_file(root / "current.json"), "backup");
  EXPECT_FALSE(selected_core_path());

  write_file(root / "current.before-desktop-repair.json", "backup2");
  // current.json exists by now, so the backup may not overwrite it: the call fails and the old
  // content stays.
  EXPECT_EQ(restore_pointer_after_failed_repair(root, std::nullopt, true),
            std::unexpected(CoreRepairError::StateUnavailable));
  EXPECT_EQ(read_file(root / "current.json"), "backup");
  fs::remove(root / "current.json");
  fs::remove(root / "current.before-desktop-repair.json");
  // A backup that was promised but is not there gives the same error as one that cannot be put
  // back.
  EXPECT_EQ(restore_pointer_after_failed_repair(root, std::nullopt, true),
            std::unexpected(CoreRepairError::StateUnavailable));
  reset_selected_core_path_for_tests();
}

TEST(EnsureDirs, CreatesVersionsAndCache) {
  TempDir dir;
  // Neither deep nor data exists yet, so the missing parents have to be created too.
  auto layout = *managed_runtime_layout_at(dir / "deep/data");
  ASSERT_TRUE(ensure_managed_runtime_dirs(layout));
  EXPECT_TRUE(fs::is_directory(layout.versions_dir));
  EXPECT_TRUE(fs::is_directory(layout.cache_dir));
  write_file(dir / "file", "x");
  // The data directory is a regular file here, so no folder can be made beneath it and the call
  // must report that.
  auto blocked = *managed_runtime_layout_at(dir / "file");
  EXPECT_FALSE(ensure_managed_runtime_dirs(blocked));
}

}  // namespace
}  // namespace tavik
