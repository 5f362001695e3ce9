/*
 * Covers the self-update's visible status, its saved state and the version rules behind an update
 * offer. A status is held by the controller, and publishing it stores it there, sends it as JSON
 * through the sink and refreshes the tray. The saved state takes a separate path: it is stamped
 * with a schema, written to a file in the data folder and parsed strictly on the way back. The
 * rules at the end are pure functions on version and channel texts.
 */
#include "desktop_update/status.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavik {
namespace {

using testing::TempDir;

// The whole text is compared, so key order and spacing are part of the contract, and absent values
// must appear as null instead of being left out.
TEST(DesktopUpdateStatus, DefaultStatusJsonHasSevenKeysInOrder) {
  EXPECT_EQ(serialize_desktop_update_status(default_desktop_update_status("3.0.96")),
            R"({"phase":"idle","currentVersion":"3.0.96","latestVersion":null,"checkedAt":null,"message":"","dismissed":false,"percent":null})");
  // Every field but the current version now differs from its default, which would expose a value
  // written under the wrong key or left at its default.
  DesktopUpdateStatus s = default_desktop_update_status("3.0.96");
  s.phase = "installing";
  s.latest_version = "3.1.0";
  s.checked_at = "2026-12-16T10:00:00+00:00";
  s.message = "m";
  s.dismissed = true;
  s.percent = 42;
  EXPECT_EQ(serialize_desktop_update_status(s),
            R"({"phase":"installing","currentVersion":"3.0.96","latestVersion":"3.1.0","checkedAt":"2026-12-16T10:00:00+00:00","message":"m","dismissed":true,"percent":42})");
}

TEST(DesktopUpdateStatus, PublishStoresEmitsAndRefreshesTheTray) {
  DesktopUpdateController controller("3.0.96");
  std::vector<std::string> events;
  int refreshed = 0;
  // The first callback receives the event name and the JSON payload, the second refreshes the
  // tray. Both capture locals by reference, so the sink must not outlive this test.
  DesktopUpdateSink sink{[&](std::string_view event, const std::string& payload) {
                           events.push_back(std::string(event) + " " + payload);
                         },
                         [&] { ++refreshed; }};
  // A separate copy: changing its phase does not reach the controller until it is published.
  DesktopUpdateStatus s = controller.status();
  s.phase = "checking";
  publish_desktop_update_status(controller, sink, s);
  EXPECT_EQ(controller.status().phase, "checking");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("desktop-self-update {\"phase\":\"checking\""));
  EXPECT_EQ(refreshed, 1);
  // A failing emitter does not stop the store or the tray refresh.
  sink.emit = [](std::string_view, const std::string&) { throw std::runtime_error("gone"); };
  // From here the emitter throws. Publishing has to catch that itself, since an exception leaving
  // the call would fail the test before the checks below.
  s.phase = "idle";
  publish_desktop_update_status(controller, sink, s);
  EXPECT_EQ(controller.status().phase, "idle");
  EXPECT_EQ(refreshed, 2);
}

// A successful try_begin holds the single slot until end() gives it back. A caller that got true
// must therefore call end() on every way out, or later attempts keep getting false.
TEST(DesktopUpdateStatus, InFlightIsSingle) {
  DesktopUpdateController controller("3.0.96");
  EXPECT_TRUE(controller.try_begin());
  EXPECT_FALSE(controller.try_begin());
  controller.end();
  EXPECT_TRUE(controller.try_begin());
}

struct StateCase {
  const char* name;
  const char* text;
  bool valid;
  // For rejected text this is the default state, because the parser returns no separate error.
  PersistentDesktopUpdateState expected;
};

// Array positions follow the member order of the expected state: schema, last check, last result,
// known latest, notified version. The failed version has no array position, so six elements are
// refused and only the object form can carry it. In an object, unknown keys are skipped and
// missing optional ones stay absent, but a missing schema, a repeated known key or a wrong type
// discards everything, including members already read.
TEST(DesktopUpdateStateFile, ReadsObjectsAndShortArraysStrictly) {
  const PersistentDesktopUpdateState empty{};
  const StateCase cases[] = {
      {"object", R"({"schema":"s","lastCheckedAt":"t","lastResult":"current","lastKnownLatest":null,"lastNotifiedVersion":"3.1.0"})",
       true, {"s", "t", "current", std::nullopt, "3.1.0"}},
      {"object, missing members are absent", R"({"schema":"s"})", true, {"s", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"object with an unknown key", R"( {"schema":"s","extra":[1,{"a":2}],"lastResult":"failed"} )", true,
       {"s", std::nullopt, "failed", std::nullopt, std::nullopt}},
      {"four-element array", R"(["s","t","update-available","3.1.0"])", true, {"s", "t", "update-available", "3.1.0", std::nullopt}},
      {"five-element array", R"(["s",null,null,null,"3.1.0"])", true, {"s", std::nullopt, std::nullopt, std::nullopt, "3.1.0"}},
      {"three-element array", R"(["s","t","current"])", false, empty},
      {"six-element array", R"(["s",null,null,null,null,null])", false, empty},
      {"object with the failed version", R"({"schema":"s","lastResult":"failed","lastFailedVersion":"3.1.0"})", true,
       {"s", std::nullopt, "failed", std::nullopt, std::nullopt, "3.1.0"}},
      {"failed version not a string", R"({"schema":"s","lastFailedVersion":3})", false, empty},
      {"schema missing", R"({"lastResult":"current"})", false, empty},
      {"schema not a string", R"({"schema":1})", false, empty},
      {"known key twice", R"({"schema":"s","lastResult":"current","lastResult":"failed"})", false, empty},
      {"member of the wrong type", R"({"schema":"s","lastCheckedAt":5})", false, empty},
      {"trailing text", R"({"schema":"s"} x)", false, empty},
      {"not JSON", "schema", false, empty},
      {"a string", R"("s")", false, empty},
      {"not UTF-8", "{\"schema\":\"\xff\"}", false, empty},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_desktop_update_state(c.text), c.expected) << c.name;
  }
}

TEST(DesktopUpdateStateFile, SavesTheExactBytesAndReadsThemBack) {
  TempDir home;
  AppHandle app;
  app.version = "3.0.96";
  // The test does not create this folder, so saving has to.
  app.data_dir = home.path() / "data";
  EXPECT_EQ(load_desktop_update_state(app), PersistentDesktopUpdateState{});  // a fresh install: no file
  PersistentDesktopUpdateState state;
  state.last_checked_at = "2026-12-16T10:00:00+00:00";
  state.last_result = "update-available";
  state.last_known_latest = "3.1.0";
  // Stamped before the save, so the schema is in the file and also in the state that the loaded
  // one is compared with.
  stamp_desktop_update_state_schema(state);
  save_desktop_update_state(app, state);
  // Two-space indentation, null for an absent value and no line break after the closing brace.
  EXPECT_EQ(testing::read_file(*app.data_dir / "desktop-update-state.json"),
            "{\n  \"schema\": \"qen-tavik-desktop-update-state.v1\",\n  \"lastCheckedAt\": \"2026-12-16T10:00:00+00:00\",\n"
            "  \"lastResult\": \"update-available\",\n  \"lastKnownLatest\": \"3.1.0\",\n  \"lastNotifiedVersion\": null\n}");
  EXPECT_EQ(load_desktop_update_state(app), state);
  // No temporary sibling may be left behind once the save has returned.
  EXPECT_FALSE(std::filesystem::exists(*app.data_dir / "desktop-update-state.json.tmp"));
  // The failed version of an undone update follows the five keys, only when there is one.
  state.last_failed_version = "3.1.0";
  // This save replaces an existing file, unlike the first one.
  save_desktop_update_state(app, state);
  EXPECT_TRUE(testing::read_file(*app.data_dir / "desktop-update-state.json")
                  .ends_with("  \"lastNotifiedVersion\": null,\n  \"lastFailedVersion\": \"3.1.0\"\n}"));
  EXPECT_EQ(load_desktop_update_state(app), state);
  // Without a data folder the path falls back to the current directory. Only the path is computed;
  // nothing is written there.
  EXPECT_EQ(desktop_update_state_path(AppHandle{}), std::filesystem::path("./desktop-update-state.json"));
}

TEST(DesktopUpdateRules, VersionsAndChannels) {
  struct VersionCase {
    const char* text;
    bool parses;
    bool stable;
  };
  // Surrounding white space is dropped, including the three-byte em space, and so are leading
  // lower-case v's, even two of them; an upper-case V makes the text invalid. A pre-release such
  // as 3.1.0-beta.1 parses but is not stable, while build metadata such as +build.5 leaves a
  // version stable. Text that does not parse counts as not stable.
  const VersionCase versions[] = {
      {"3.0.96", true, true},      {"v3.0.96", true, true},       {"  3.0.96\t", true, true},
      {"\xe2\x80\x83vv3.0.96", true, true}, {"3.0", false, false}, {"V3.0.96", false, false},
      {"3.1.0-beta.1", true, false}, {"3.1.0+build.5", true, true}, {"", false, false},
  };
  for (const auto& v : versions) {
    EXPECT_EQ(parse_app_version(v.text).has_value(), v.parses) << v.text;
    EXPECT_EQ(is_stable_desktop_version(v.text), v.stable) << v.text;
  }
  struct ChannelCase {
    const char* channel;
    const char* version;
    bool stable;
  };
  // The exact names "stable" and "beta" decide by themselves, whatever the version. Any other text
  // here, "Beta" and the empty one included, leaves it to the running version: "Beta" with 3.0.96
  // is stable, "other" with 3.1.0-beta.1 is not.
  const ChannelCase channels[] = {
      {"stable", "3.0.96", true}, {"beta", "3.0.96", false}, {"Beta", "3.0.96", true},
      {"", "3.0.96", true},       {"stable", "3.1.0-beta.1", true}, {"other", "3.1.0-beta.1", false},
  };
  for (const auto& c : channels) {
    EXPECT_EQ(uses_stable_desktop_channel(c.channel, c.version), c.stable) << c.channel << " " << c.version;
  }
  struct NewerCase {
    const char* candidate;
    const char* running;
    bool newer;
  };
  // Parts compare as numbers, so 10.0.0 is above 9.9.9 although it sorts lower as text. A release
  // is newer than its own pre-release, and build metadata is ignored: +b.2 is not newer than +b.1.
  const NewerCase newer[] = {
      {"3.0.97", "3.0.96", true},  {"3.0.96", "3.0.96", false}, {"3.0.95", "3.0.96", false},
      {"3.1.0-beta.1", "3.0.96", true}, {"3.0.96", "3.0.96-beta.2", true}, {"3.0.96+b.2", "3.0.96+b.1", false},
      {"10.0.0", "9.9.9", true},
  };
  for (const auto& n : newer) {
    // Both results are dereferenced unchecked, so each text added to the table must be one that
    // parses.
    EXPECT_EQ(is_newer_app_version(*parse_app_version(n.candidate), *parse_app_version(n.running)), n.newer)
        << n.candidate << " vs " << n.running;
  }
}

}  // namespace
}  // namespace tavik
