/*
 * Checks how a usable Core executable is found. discover_core tries the override variable, the
 * selected runtime, the copies near the application and then the search path, and the tests build
 * each source as small scripts in a temporary folder, removing or disabling them one at a time to
 * expose the next. The selected path is state shared across the process, so the fixture resets it
 * around each test. Environment variables come from a MapEnvironment, not from the real
 * environment. The remaining tests cover the explanation given for unusable files and the words
 * for each source.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/discovery.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class CoreDiscoveryTest : public ::testing::Test {
 protected:
  // Reset both before and after, so that a path selected by one test cannot win the discovery in
  // another.
  void SetUp() override { reset_selected_core_path_for_tests(); }
  void TearDown() override { reset_selected_core_path_for_tests(); }

  // Returns the canonical path because discovery results are compared for equality, and the
  // temporary folder may itself be reached through a link.
  fs::path exe(const std::string& rel, int mode = 0755) {
    auto path = dir / rel;
    write_file(path, "#!/bin/sh\n", mode);
    return fs::canonical(path);
  }
  // Only a path: the file is not created, as discovery uses it just to find the folder to look in.
  fs::path app_exe() { return dir / "app" / "qen-tavik-desktop"; }

  TempDir dir;
};

TEST_F(CoreDiscoveryTest, ResolveExecutableFileRefusesWhatIsNotARunnableFile) {
  exe("ok");
  // Mode 0610 gives the owner no execute bit but gives one to the group. It counts as usable, so
  // one execute bit of any kind is enough.
  exe("group-only", 0610);
  exe("no-exec", 0644);
  fs::create_directories(dir / "a-dir");
  ::mkfifo((dir / "fifo").c_str(), 0700);
  fs::create_symlink(dir / "ok", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    const char* name;
    bool usable;
  };
  // Links are followed, so "link" is judged by its target and "dangling" fails like a missing
  // file. The folder and the pipe have execute bits too, which shows that the file type is tested
  // apart from the mode.
  const Case cases[] = {{"ok", true},      {"group-only", true}, {"no-exec", false}, {"a-dir", false},
                        {"fifo", false},   {"missing", false},   {"link", true},     {"dangling", false}};
  for (const auto& c : cases) {
    auto result = resolve_executable_file(dir / c.name);
    EXPECT_EQ(result.has_value(), c.usable) << c.name;
    if (!c.usable) {
      EXPECT_EQ(result.error(), CoreError::invalid_executable()) << c.name;
    }
  }
  // The result is the resolved target, not the link's own path.
  EXPECT_EQ(*resolve_executable_file(dir / "link"), fs::canonical(dir / "ok"));
}

// All four sources exist at the start, and each step takes away the one that just won, so the
// order is proved by which source comes next.
TEST_F(CoreDiscoveryTest, SourcesAreTriedInOrder) {
  auto override_core = exe("override/qen-tavik");
  auto selected = exe("managed/qen-tavik");
  auto bundled = exe("app/qen-tavik");
  auto on_path = exe("bin1/qen-tavik");
  const auto path_var = (dir / "bin1").string();

  MapEnvironment all(MapEnvironment::Vars{{"QEN_TAVIK_DESKTOP_CORE", override_core.string()}, {"PATH", path_var}});
  MapEnvironment no_override(MapEnvironment::Vars{{"PATH", path_var}});

  set_selected_core_path(selected);
  EXPECT_EQ(discover_core(all, app_exe()), (CoreDiscovery{override_core, CoreSource::Override}));
  EXPECT_EQ(discover_core(no_override, app_exe()), (CoreDiscovery{selected, CoreSource::SelectedRuntime}));
  // Clears the selection, after which the copy beside the application wins although PATH also
  // offers one.
  set_selected_core_path(std::nullopt);
  EXPECT_EQ(discover_core(no_override, app_exe()), (CoreDiscovery{bundled, CoreSource::Bundled}));
  fs::remove(bundled);
  EXPECT_EQ(discover_core(no_override, app_exe()), (CoreDiscovery{on_path, CoreSource::SearchPath}));
  // Without PATH or HOME in the environment there is no search path left, so the error is
  // not_found.
  EXPECT_EQ(discover_core(MapEnvironment{}, app_exe()).error(), CoreError::not_found());
}

TEST_F(CoreDiscoveryTest, BadOverrideNeverFallsThrough) {
  // A good bundled Core is in place, so a fall-through would succeed and be noticed.
  exe("app/qen-tavik");
  fs::create_directories(dir / "a-dir");
  exe("plain-file", 0644);
  for (std::string value : {(dir / "a-dir").string(), (dir / "missing").string(), (dir / "plain-file").string(),
                            std::string()}) {
    MapEnvironment env(MapEnvironment::Vars{{"QEN_TAVIK_DESKTOP_CORE", value}});
    auto result = discover_core(env, app_exe());
    ASSERT_FALSE(result) << value;
    // A bad override is an error of its own kind, invalid_executable, so the user learns that the
    // setting is wrong and does not silently get a different Core.
    EXPECT_EQ(result.error(), CoreError::invalid_executable()) << value;
  }
}

TEST_F(CoreDiscoveryTest, DeletedSelectedRuntimeIsClearedAndBundledUsed) {
  auto selected = exe("managed/qen-tavik");
  auto bundled = exe("app/resources/qen-tavik");
  set_selected_core_path(selected);
  // Deleted after it was selected, so the stored path is stale when discovery runs.
  fs::remove(selected);
  EXPECT_EQ(discover_core(MapEnvironment{}, app_exe()), (CoreDiscovery{bundled, CoreSource::Bundled}));
  // Discovery has a side effect here: it forgets the stale selection as well as passing over it.
  EXPECT_FALSE(selected_core_path());
}

// The order is qen-tavik, then qen-tavik.exe, both beside the application, then
// resources/qen-tavik. The plain name is created last, to show that it beats the .exe found a
// moment earlier.
TEST_F(CoreDiscoveryTest, BundledNamesAreTriedInOrder) {
  auto exe_name = exe("app/qen-tavik.exe");
  exe("app/resources/qen-tavik");
  EXPECT_EQ(*locate_bundled_core(app_exe()), exe_name);
  auto first = exe("app/qen-tavik");
  EXPECT_EQ(*locate_bundled_core(app_exe()), first);
  // An empty application path has no folder to search and gives not_found, as does a folder that
  // does not exist.
  EXPECT_EQ(locate_bundled_core(fs::path()).error(), CoreError::not_found());
  EXPECT_EQ(locate_bundled_core(dir / "elsewhere" / "x").error(), CoreError::not_found());
}

TEST_F(CoreDiscoveryTest, SearchPathFirstUsableEntryWinsAndEmptyEntryIsTheWorkingDirectory) {
  auto first = exe("bin1/qen-tavik");
  auto second = exe("bin2/qen-tavik");
  const auto path_var = (dir / "bin1").string() + ":" + (dir / "bin2").string();
  MapEnvironment env(MapEnvironment::Vars{{"PATH", path_var}});
  EXPECT_EQ(discover_core(env, app_exe())->path, first);
  ::chmod(first.c_str(), 0644);
  // The first entry has just lost its execute bits, so the search passes over it and goes on to
  // bin2. That differs from the override, where an unusable file ends the discovery.
  EXPECT_EQ(discover_core(env, app_exe())->path, second);

  auto here = exe("cwd/qen-tavik");
  auto previous = fs::current_path();
  fs::current_path(dir / "cwd");
  // The leading colon makes the first entry empty, which by Unix custom means the current folder.
  MapEnvironment empty_entry(MapEnvironment::Vars{{"PATH", ":" + (dir / "bin1").string()}});
  auto found = discover_core(empty_entry, app_exe());
  // Restored before the assertion, since a failed ASSERT returns at once and would leave later
  // tests running in this folder.
  fs::current_path(previous);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, here);
}

// A Core installed as its own command line installs it (~/.local/bin) is found when the session's
// PATH lacks that folder, as a launcher's or an autostart's does; PATH's entries come first.
TEST_F(CoreDiscoveryTest, TheUsersOwnBinFolderIsSearchedAfterPath) {
  const fs::path home = dir / "home";
  auto user_core = exe("home/.local/bin/qen-tavik");
  auto on_path = exe("bin1/qen-tavik");
  // The cases that use this rely on none of these system folders holding a usable qen-tavik, as it
  // would be found first.
  const std::string login_path = "/usr/local/bin:/usr/bin:/bin";
  struct Case {
    const char* name;
    MapEnvironment::Vars vars;
    std::optional<fs::path> found;
  };
  // A nullopt means nothing may be found. The trailing slash on HOME must not change the resulting
  // path, since it is compared with the canonical one.
  const Case cases[] = {
      {"login PATH without it", {{"HOME", home.string()}, {"PATH", login_path}}, user_core},
      {"no PATH at all", {{"HOME", home.string()}}, user_core},
      {"PATH first", {{"HOME", home.string()}, {"PATH", (dir / "bin1").string()}}, on_path},
      {"HOME with a trailing slash", {{"HOME", home.string() + "/"}, {"PATH", login_path}}, user_core},
      {"relative HOME", {{"HOME", "home"}, {"PATH", login_path}}, std::nullopt},
      {"no HOME", {{"PATH", login_path}}, std::nullopt},
  };
  const auto previous = fs::current_path();
  // From here a relative "home" would lead to the real user_core, so finding nothing proves that a
  // relative HOME is ignored rather than merely missing its target.
  fs::current_path(dir.path());  // a relative HOME must not be read against the working directory either
  for (const auto& c : cases) {
    auto result = discover_core(MapEnvironment(c.vars), app_exe());
    if (c.found) {
      EXPECT_EQ(result, (CoreDiscovery{*c.found, CoreSource::SearchPath})) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(CoreError::not_found())) << c.name;
    }
  }
  fs::current_path(previous);
  ::chmod(user_core.c_str(), 0644);
  // An unusable file in the user's folder is passed over like one on PATH, so the error is
  // not_found and not invalid_executable.
  EXPECT_EQ(discover_core(MapEnvironment(MapEnvironment::Vars{{"HOME", home.string()}}), app_exe()),
            std::unexpected(CoreError::not_found()));
}

// What the search path holds under the Core's name that cannot run is said, with where it is and
// why; a folder listed twice (~/.local/bin on PATH too) is said once, a usable Core or nothing at all
// gives nothing to say.
TEST_F(CoreDiscoveryTest, TheSearchPathsUnusableCoresAreSaid) {
  const fs::path home = dir / "home";
  fs::create_directories(home / ".local" / "bin");
  exe("plain/qen-tavik", 0644);
  exe("plain2/qen-tavik", 0644);
  fs::create_directories(dir / "folder" / "qen-tavik");
  fs::create_directories(dir / "fifo");
  ::mkfifo((dir / "fifo" / "qen-tavik").c_str(), 0700);
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "gone", dir / "dangling" / "qen-tavik");
  exe("usable/qen-tavik");
  // Builds the expected sentence for one folder. For "plain" it gives the full path of
  // plain/qen-tavik followed by "cannot be used: it is not executable."
  const auto said = [&](const char* folder, const std::string& why) {
    return "The qen-tavik at " + (dir / folder / "qen-tavik").string() + " cannot be used: " + why + ".";
  };
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  // Sentences follow PATH order and stop after three; the rest are only counted. Four bad entries
  // leave 4 - 3 = 1, worded in the singular, and five leave 2, worded in the plural. The
  // five-entry case also ends with a usable Core, which adds nothing to the count and does not
  // silence the others.
  const Case cases[] = {
      {"not executable", (dir / "plain").string(), said("plain", "it is not executable")},
      {"a folder", (dir / "folder").string(), said("folder", "it is a folder")},
      {"a pipe", (dir / "fifo").string(), said("fifo", "it is not a regular file")},
      {"a link to nothing", (dir / "dangling").string(),
       said("dangling", "it is a link to " + (dir / "gone").string() + ", which does not exist")},
      {"two of them", (dir / "plain").string() + ":" + (dir / "dangling").string(),
       said("plain", "it is not executable") + " " +
           said("dangling", "it is a link to " + (dir / "gone").string() + ", which does not exist")},
      {"four: three are named", (dir / "plain").string() + ":" + (dir / "folder").string() + ":" +
                                  (dir / "fifo").string() + ":" + (dir / "dangling").string(),
       said("plain", "it is not executable") + " " + said("folder", "it is a folder") + " " +
           said("fifo", "it is not a regular file") + " 1 more qen-tavik on the search path cannot be used either."},
      {"five: three are named", (dir / "plain").string() + ":" + (dir / "folder").string() + ":" +
                                  (dir / "fifo").string() + ":" + (dir / "dangling").string() + ":" +
                                  (dir / "plain2").string() + ":" + (dir / "usable").string(),
       said("plain", "it is not executable") + " " + said("folder", "it is a folder") + " " +
           said("fifo", "it is not a regular file") +
           " 2 more qen-tavik programs on the search path cannot be used either."},
      {"usable", (dir / "usable").string(), ""},
      {"nothing there", (dir / "empty").string(), ""},
  };
  for (const auto& c : cases) {
    // HOME is left out so that only the folders in the case are searched.
    const MapEnvironment env(MapEnvironment::Vars{{"PATH", c.path}});
    EXPECT_EQ(describe_unusable_search_path_cores(env), c.expected) << c.name;
  }

  write_file(home / ".local" / "bin" / "qen-tavik", "#!/bin/sh\n", 0644);
  const std::string user_bin = (home / ".local" / "bin").string();
  // The same folder arrives twice, once from HOME and once from PATH with a trailing slash. One
  // sentence is expected, so the two spellings must be recognised as one folder, and the path is
  // shown without a doubled slash.
  EXPECT_EQ(describe_unusable_search_path_cores(
                MapEnvironment(MapEnvironment::Vars{{"HOME", home.string()}, {"PATH", user_bin + "/"}})),
            "The qen-tavik at " + user_bin + "/qen-tavik cannot be used: it is not executable.");
}

// Two words differ from their enumerators: SelectedRuntime is "managed" and SearchPath is
// "external". Renaming an enumerator must not change the word.
TEST(CoreSourceWord, DiagnosticWords) {
  EXPECT_EQ(core_source_word(CoreSource::Override), "override");
  EXPECT_EQ(core_source_word(CoreSource::SelectedRuntime), "managed");
  EXPECT_EQ(core_source_word(CoreSource::Bundled), "bundled");
  EXPECT_EQ(core_source_word(CoreSource::SearchPath), "external");
}

}  // namespace
}  // namespace tavik
