/*
 * Checks how the desktop preferences file is read, written and set aside, and the atomic file
 * write it rests on. Each test that touches the disk works in a TempDir of its own, and the data
 * directory given to app_in decides where preferences_file_path points. Reading has two layers:
 * load_stored_preferences answers with what the file holds or with nothing, and
 * load_desktop_preferences turns that into values the application can use, falling back to the
 * defaults. Writing is checked byte for byte, and the failure tests check that the earlier file
 * survives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "records/preferences.h"
#include "support/atomic_file.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// The directory is not created here, so a test can pass one that does not exist yet or a path that
// is really a plain file.
AppHandle app_in(const std::filesystem::path& dir) {
  AppHandle app;
  app.version = "1.0.0";
  app.data_dir = dir;
  return app;
}

// The file counts as a whole or not at all: one missing or wrongly typed member makes the strict
// read answer nothing, and the other members are not kept.
TEST(PreferencesRead, DefaultsOrStoredValues) {
  const DesktopPreferences defaults = default_desktop_preferences();
  EXPECT_FALSE(defaults.launch_at_login);
  EXPECT_TRUE(defaults.notifications);
  EXPECT_TRUE(defaults.hide_on_close);
  EXPECT_EQ(defaults.update_channel, "stable");

  // Each value differs from its default, so a read that quietly fell back to the defaults could
  // not pass as a successful one.
  const DesktopPreferences stored{.launch_at_login = true, .notifications = false, .hide_on_close = false,
                                  .update_channel = "beta"};
  // The same four choices as JSON members without the braces, so a case can put text before, after
  // or between them.
  const std::string four = R"("launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"beta")";
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    // When absent, the strict read must answer nothing and the application must get the defaults.
    std::optional<DesktopPreferences> expected_stored;
    // The schema is reported as found, whatever its text; a missing member and an explicit null
    // both read as absent.
    std::optional<std::string> schema;
  };
  // Unknown members are skipped and white space around the object is accepted. Refused are a
  // schema that is a number, a repeated key even with an equal value, text after the object, an
  // array, an empty file and a leading byte order mark.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"{" + four + "}", stored, std::nullopt},
      {R"({"schema":null,)" + four + "}", stored, std::nullopt},
      {R"({"schema":"qen-tavik-desktop-preferences.v2",)" + four + "}", stored, "qen-tavik-desktop-preferences.v2"},
      {R"({"schema":"v3","future":{"x":[1]},)" + four + "}", stored, "v3"},
      {R"({"launchAtLogin":true,"notifications":false,"updateChannel":"beta"})", std::nullopt, std::nullopt},
      {R"({"launchAtLogin":true,"notifications":"no","hideOnClose":false,"updateChannel":"beta"})", std::nullopt,
       std::nullopt},
      {R"({"launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":null})", std::nullopt,
       std::nullopt},
      {R"({"schema":1,)" + four + "}", std::nullopt, std::nullopt},
      {R"({"schema":"a","schema":"a",)" + four + "}", std::nullopt, std::nullopt},
      {"{" + four + R"(,"notifications":false})", std::nullopt, std::nullopt},
      {"{" + four + "} {}", std::nullopt, std::nullopt},
      {"{" + four + "} x", std::nullopt, std::nullopt},
      {"[true,false,false,\"beta\"]", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\xEF\xBB\xBF{" + four + "}", std::nullopt, std::nullopt},
      {"  \n{" + four + "}\n\n", stored, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir home;
    const AppHandle app = app_in(home.path());
    // No content leaves the directory without the file, which is a different case from the empty
    // file written for "".
    if (c.content) write_file(preferences_file_path(app), *c.content);
    const auto loaded = load_stored_preferences(app);
    // Stops the test on a mismatch, so the dereference of expected_stored below happens only when
    // it holds a value.
    ASSERT_EQ(loaded.has_value(), c.expected_stored.has_value()) << c.content.value_or("<none>");
    if (loaded) {
      EXPECT_EQ(loaded->preferences, *c.expected_stored);
      EXPECT_EQ(loaded->schema, c.schema);
    }
    EXPECT_EQ(load_desktop_preferences(app), c.expected_stored.value_or(defaults));
  }
}

// The file keeps a channel this version does not offer (a newer version's, a hand edit), but the
// application reads the default one with the user's other choices, so Settings can save them.
TEST(PreferencesRead, AChannelNotOfferedReadsAsTheDefault) {
  // "Beta" shows that the match respects case, and the empty text that a channel may be a valid
  // string and still not be offered.
  for (const char* channel : {"nightly", "Beta", ""}) {
    TempDir home;
    const AppHandle app = app_in(home.path());
    write_file(preferences_file_path(app), std::string(R"({"schema":"qen-tavik-desktop-preferences.v3",)") +
                                               R"("launchAtLogin":true,"notifications":false,"hideOnClose":false,)" +
                                               R"("updateChannel":")" + channel + R"("})");
    EXPECT_EQ(load_stored_preferences(app)->preferences.update_channel, channel);
    EXPECT_EQ(load_desktop_preferences(app),
              (DesktopPreferences{.launch_at_login = true, .notifications = false, .hide_on_close = false,
                                  .update_channel = "stable"}))
        << channel;
  }
}

// Without a data directory the path is relative to the working directory.
TEST(PreferencesRead, PathWithoutDataDirectory) {
  AppHandle app;
  EXPECT_EQ(preferences_file_path(app), std::filesystem::path("./desktop-preferences.json"));
  TempDir home;
  EXPECT_EQ(preferences_file_path(app_in(home.path())), home.path() / "desktop-preferences.json");
}

// Only two members are set, so the other two show their initial values, both true, in the expected
// text. The data directory lies two missing levels down, which the write has to create.
TEST(PreferencesWrite, PrettyFileOfSevenLinesWithoutFinalLineFeed) {
  TempDir home;
  const AppHandle app = app_in(home / "not" / "yet");
  write_file(home / "placeholder", "");
  ASSERT_TRUE(write_preferences_file(app, DesktopPreferences{.launch_at_login = true, .update_channel = "beta"}));
  EXPECT_EQ(read_file(preferences_file_path(app)),
            "{\n"
            "  \"schema\": \"qen-tavik-desktop-preferences.v3\",\n"
            "  \"launchAtLogin\": true,\n"
            "  \"notifications\": true,\n"
            "  \"hideOnClose\": true,\n"
            "  \"updateChannel\": \"beta\"\n"
            "}");
  // The temporary file must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(home / "not" / "yet" / "desktop-preferences.json.tmp"));
}

TEST(PreferencesWrite, RewritesSchemaAndDropsUnknownMembers) {
  TempDir home;
  const AppHandle app = app_in(home.path());
  write_file(preferences_file_path(app),
             R"({"schema":"qen-tavik-desktop-preferences.v1","extra":1,"launchAtLogin":false,)"
             R"("notifications":false,"hideOnClose":true,"updateChannel":"stable"})");
  // Only the four choices are carried in the loaded value. The old schema and the extra member are
  // lost at this point, and the write puts in the current schema.
  const DesktopPreferences loaded = load_desktop_preferences(app);
  ASSERT_TRUE(write_preferences_file(app, loaded));
  const auto stored = load_stored_preferences(app);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->schema, "qen-tavik-desktop-preferences.v3");
  EXPECT_EQ(stored->preferences, loaded);
  EXPECT_EQ(read_file(preferences_file_path(app)).find("extra"), std::string::npos);
}

TEST(PreferencesWrite, FailuresNameTheSystemErrorAndKeepTheOldFile) {
  TempDir home;
  // The data directory is a plain file: its parent cannot be created.
  write_file(home / "blocked", "x");
  const auto blocked = write_preferences_file(app_in(home / "blocked"), {});
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();

  // A directory in the temporary file's place: the old file stays as it was.
  const AppHandle app = app_in(home.path());
  write_file(preferences_file_path(app), "old");
  // The temporary name is taken by a directory, so the write fails before anything can replace the
  // real file.
  std::filesystem::create_directory(home / "desktop-preferences.json.tmp");
  const auto failed = write_preferences_file(app, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos);
  EXPECT_EQ(read_file(preferences_file_path(app)), "old");
}

// Where the filesystem refuses RENAME_NOREPLACE (NFS, several FUSE filesystems: EINVAL), the
// unreadable file is still kept aside: through a hard link, or where links are refused too, a copy
// into a file of its own; either way a name already taken (an earlier file kept aside) is passed
// over for the next one and keeps its bytes.
TEST(PreferencesSetAside, KeptAsideWhereTheFilesystemRefusesNoReplace) {
  // A fixed time makes the kept file's name predictable: 1 March 2026 at 09:00 UTC gives
  // 20260301T090000Z.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{9};
  const std::string taken = "desktop-preferences.unreadable-20260301T090000Z.json";
  const std::string next = "desktop-preferences.unreadable-20260301T090000Z-2.json";
  struct Case {
    const char* name;
    int link_answer;  // -1: the real link(2)
  };
  const Case cases[] = {{"hard link", -1}, {"links refused: a copy", EPERM}, {"links unknown: a copy", EOPNOTSUPP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const AppHandle app = app_in(home.path());
    write_file(home / taken, "kept earlier");
    // Truncated JSON stands for the unreadable file, and the mode 0640 is there to be compared at
    // the end.
    write_file(preferences_file_path(app), "{\"launchAtLo", 0640);
    NoReplaceMoveCalls calls = system_no_replace_move_calls();
    int renames = 0;
    // The replacement calls answer with an errno value.
    calls.rename_no_replace = [&](const std::filesystem::path&, const std::filesystem::path&) {
      ++renames;
      return EINVAL;
    };
    if (c.link_answer >= 0) {
      calls.link = [&](const std::filesystem::path&, const std::filesystem::path&) { return c.link_answer; };
    }
    const auto aside = set_aside_preferences_file(app, now, calls);
    ASSERT_TRUE(aside) << aside.error();
    // The outer result tells whether the call failed, the inner one whether there is a path of a
    // kept file.
    ASSERT_TRUE(*aside);
    EXPECT_EQ((*aside)->filename(), next);
    // One refused rename for the taken name and one for the "-2" name: the rename is tried again
    // for each candidate.
    EXPECT_EQ(renames, 2);
    EXPECT_EQ(read_file(home / next), "{\"launchAtLo");
    EXPECT_EQ(read_file(home / taken), "kept earlier");
    EXPECT_FALSE(std::filesystem::exists(preferences_file_path(app)));
    struct stat info {};
    ASSERT_EQ(::stat((home / next).c_str(), &info), 0);
    // A hard link shares the mode with the original, but a copy has to carry it over itself.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  }
}

TEST(AtomicFile, TemporarySiblingAndMode) {
  // The new extension replaces the old one, so it must repeat "json" to give ".json.tmp"; a name
  // without an extension simply gains one.
  EXPECT_EQ(sibling_temporary_path("/a/desktop-preferences.json", "json.tmp"),
            std::filesystem::path("/a/desktop-preferences.json.tmp"));
  EXPECT_EQ(sibling_temporary_path("/a/state", "tmp"), std::filesystem::path("/a/state.tmp"));
  TempDir home;
  ASSERT_TRUE(write_file_atomically(home / "f.json", "one", {.mode = 0600}));
  // The second write goes over an existing file, which must end with the new bytes and the
  // requested mode.
  ASSERT_TRUE(write_file_atomically(home / "f.json", "two", {.mode = 0600}));
  EXPECT_EQ(read_file(home / "f.json"), "two");
  struct stat info {};
  ASSERT_EQ(::stat((home / "f.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto no_parent = write_file_atomically(home / "missing" / "f.json", "x", {.create_parent = false});
  ASSERT_FALSE(no_parent);
  // The temporary file belongs in the same directory as its target, so a missing parent already
  // shows at this step.
  EXPECT_EQ(no_parent.error().step, WriteStep::WriteTemporary);
}

}  // namespace
}  // namespace tavik
