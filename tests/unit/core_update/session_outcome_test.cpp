// The last record of a visible Core update session, by the status the update answered: only a
// check of a Core that answered may read as up to date.
#include <gtest/gtest.h>

#include "core_update/visible_session.h"

namespace tavik {
namespace {

// The version here, 3.0.193, differs on purpose from the 3.0.190 that the sessions below start
// with, so a test can tell which of the two ended up in the record.
CoreUpdateStatus status_of(std::string word, std::string message = "What the update said.") {
  CoreUpdateStatus s = default_core_update_status();
  s.status = std::move(word);
  s.message = std::move(message);
  s.current_version = "3.0.193";
  s.latest_version = "3.1.0";
  return s;
}

TEST(SessionOutcome, OnlyACheckedCoreReadsAsUpToDate) {
  struct Case {
    const char* status;
    bool core_found;
    const char* phase;
    const char* title;
    // For "failed" this is the update's own message. A word that is no final result, the empty one
    // included, gets the fixed unfinished text instead.
    std::optional<std::string> error;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"updated", true, "succeeded", "Tavik CLI is up to date", std::nullopt, "3.0.193"},
      {"current", true, "succeeded", "Tavik CLI is already up to date", std::nullopt, "3.0.193"},
      {"publishing", true, "succeeded", "Tavik CLI is still publishing", std::nullopt, "3.0.193"},
      {"packaged", true, "succeeded", "Download a newer Desktop installer", std::nullopt, "3.0.193"},
      {"managed_externally", true, "succeeded", "Tavik CLI is updated outside this app", std::nullopt, "3.0.193"},
      {"failed", true, "failed", "Your current version is still running", "What the update said.", "3.0.193"},
      {"checking", true, "failed", "Your current version is still running", kUpdateCheckUnfinished, "3.0.193"},
      {"idle", true, "failed", "Your current version is still running", kUpdateCheckUnfinished, "3.0.193"},
      {"", true, "failed", "Your current version is still running", kUpdateCheckUnfinished, "3.0.193"},
      // No Core at the session's start: whatever came back, nothing was checked, and no version runs.
      {"current", false, "failed", "Your current version is still running", kNoCoreToUpdate, std::nullopt},
      {"updated", false, "failed", "Your current version is still running", kNoCoreToUpdate, std::nullopt},
      {"failed", false, "failed", "Your current version is still running", kNoCoreToUpdate, std::nullopt},
  };
  // The session is caught midway, at 46 percent, to show what a final record takes over from it.
  UpdateSession running = empty_update_session();
  running.phase = "updating";
  running.percent = 46;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.core_found ? " with a Core" : " without a Core"));
    const UpdateSession s =
        finished_update_session({"stable", "password", "3.0.190", c.core_found}, status_of(c.status), running);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.error, c.error);
    // With a Core present the version comes from the status and replaces the session's 3.0.190.
    // Without one it is empty, although both sources have a value.
    EXPECT_EQ(s.current_version, c.version);
    EXPECT_EQ(s.proof_method, "password");
    EXPECT_EQ(s.channel, "stable");
    // A failure leaves the bar where it stopped, at 46; every other outcome fills it to 100.
    EXPECT_EQ(s.percent, std::string(c.phase) == "failed" ? 46 : 100);
    // Only "packaged" offers a follow-up action, since there the user has to fetch an installer.
    EXPECT_EQ(s.action, std::string(c.status) == "packaged" && c.core_found ? std::optional<std::string>("open_desktop_release")
                                                                             : std::nullopt);
  }
}

// The fallback for a status with no version: the 3.0.190 known at the session's start is kept. The
// proof method may be absent too.
TEST(SessionOutcome, AStatusWithoutAVersionKeepsTheSessionsOwn) {
  CoreUpdateStatus status = status_of("current");
  status.current_version.reset();
  const UpdateSession s = finished_update_session({"alpha", std::nullopt, "3.0.190", true}, status, empty_update_session());
  EXPECT_EQ(s.current_version, "3.0.190");
  EXPECT_EQ(s.detail, "What the update said.");
}

}  // namespace
}  // namespace tavik
