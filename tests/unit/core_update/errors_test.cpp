/*
 * Pins the two texts of each Core update error and the functions that turn command output into
 * them. The display text carries the detail as it came, for logs and diagnosis, while the user
 * text starts from a fixed sentence per kind and adds the detail for some kinds.
 * summarize_command_output shortens raw output to a readable line, and parse_core_cli_error picks
 * the kind and detail out of what a Core command printed.
 */
#include <gtest/gtest.h>

#include "core_update/errors.h"

namespace tavik {
namespace {

using E = CoreUpdateError;

TEST(CoreUpdateErrorText, DisplayAndUserTextPerKind) {
  struct Case {
    CoreUpdateError error;
    std::string display;
    std::string user;
  };
  const std::string staged = "The Core update could not be staged locally.";
  const std::string rolled = "The new Tavik CLI did not come online, so the previous version was restored.";
  // Watch the rolled_back rows: a detail that names a state file or a path is left out of the user
  // text, while "the daemon never answered" is appended. Candidate_preflight does show the same
  // path. A detail of whitespace alone adds nothing for the user, yet the display text keeps it
  // unchanged.
  const Case cases[] = {
      {E::unsupported_platform(), "Core updates are unavailable on this platform",
       "Automatic Core updates are not available on this platform."},
      {E::release_host_unreachable("Could not resolve host"),
       "The Core release feed could not be loaded: Could not resolve host",
       "The Core release service could not be reached."},
      // The host answered: it was reached, whatever it answered.
      {E::release_feed("The requested URL returned error: 500"),
       "The Core release feed could not be loaded: The requested URL returned error: 500",
       "The Core release service did not send a usable answer."},
      {E::invalid_manifest("unsafe version component"),
       "The Core update manifest is invalid: unsafe version component", "Desktop could not verify the downloaded Core."},
      {E::stage_failed("No space left on device"), "The Core update could not be staged: No space left on device",
       staged},
      {E::rolled_back("Expected state file daemon-state.json"),
       "The Core update failed after activation and was rolled back: Expected state file daemon-state.json", rolled},
      {E::rolled_back("the daemon never answered"), "The Core update failed after activation and was rolled back: "
                                                    "the daemon never answered",
       rolled + " the daemon never answered"},
      {E::rolled_back("see /tmp/x"), "The Core update failed after activation and was rolled back: see /tmp/x", rolled},
      {E::candidate_preflight("see /tmp/x"), "The Core candidate failed its bootstrap preflight: see /tmp/x",
       "The new Core did not pass Desktop's local checks. see /tmp/x"},
      {E::candidate_preflight(" \n\t "), "The Core candidate failed its bootstrap preflight:  \n\t ",
       "The new Core did not pass Desktop's local checks."},
      {E::protected_app_needs_approval("cursor", "enter the password"),
       "Protected app cursor needs a fresh approval before it can be reconnected: enter the password",
       "Reconnecting a protected app needed a fresh approval. enter the password"},
      {E::protected_app_reconnect_failed("omp", "x"), "Protected app omp could not be reconnected: x",
       "A protected app could not be reconnected after the update. x"},
      {E::update_failed("pip broke"), "The Core update failed: pip broke",
       "The existing Core installation could not update itself."},
      {E::daemon_stop_failed(), "The running Core daemon could not be stopped safely",
       "The current Core daemon could not be stopped safely."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_core_update_error(c.error), c.display);
    EXPECT_EQ(core_update_error_user_text(c.error), c.user) << c.display;
  }
}

TEST(CoreUpdateErrorText, SummariesAndCodes) {
  EXPECT_EQ(core_update_error_summary(3), core_update_error_summary(4));
  EXPECT_EQ(core_update_error_summary(4), core_update_error_summary(5));
  // An index beyond the kinds gives an empty text instead of failing.
  EXPECT_EQ(core_update_error_summary(13), "");
  for (std::size_t i = 0; i < CoreUpdateError::kKindCount; ++i) {
    // Details are appended after a space, so a summary without its full stop would run into them.
    EXPECT_TRUE(core_update_error_summary(i).ends_with(".")) << i;
  }
  EXPECT_EQ(core_update_error_code(E::stage_failed("x")), "core_update_stage_failed");
}

TEST(SummarizeCommandOutput, KeepsThirtyTwoWords) {
  std::string forty;
  std::string thirty_two;
  for (int i = 0; i < 40; ++i) {
    // Separators alternate between a newline with a tab and two spaces, so the input begins
    // "w0\n\tw1  w2  w3". The summary must join words with single spaces and stop after w31.
    forty += "w" + std::to_string(i) + (i % 3 ? "  " : "\n\t");
    if (i < 32) thirty_two += (i ? " w" : "w") + std::to_string(i);
  }
  EXPECT_EQ(summarize_command_output(forty), thirty_two);
  EXPECT_EQ(summarize_command_output(" \n\t "), "");
  // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, which takes three bytes.
  EXPECT_EQ(summarize_command_output("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST(ParseCoreCliError, KindAndDetail) {
  struct Case {
    std::string out;
    std::string err;
    CoreUpdateError::Kind kind;
    std::string detail;
  };
  using K = CoreUpdateError::Kind;
  // The kind hangs on the prefix "approval_gate_" with its final underscore, so "approval_gate"
  // alone is a reconnect failure. A blank message falls back to the error output, with its
  // whitespace collapsed. Output that is not a JSON object becomes the detail itself, even when it
  // contains the prefix.
  const Case cases[] = {
      {R"({"error":"approval_gate_required","message":"Approve first."})", "", K::ProtectedAppNeedsApproval,
       "Approve first."},
      {R"({"error":"approval_gate_required","message":"  "})", "gate  says\nno", K::ProtectedAppNeedsApproval,
       "gate says no"},
      {R"({"error":"approval_gate","message":"m"})", "", K::ProtectedAppReconnectFailed, "m"},
      {R"({"error":"approval_gate_","message":"m"})", "", K::ProtectedAppNeedsApproval, "m"},
      {"not json at all", "", K::ProtectedAppReconnectFailed, "not json at all"},
      {R"(["approval_gate_x"])", "", K::ProtectedAppReconnectFailed, R"(["approval_gate_x"])"},
      {"", "", K::ProtectedAppReconnectFailed, ""},
  };
  for (const auto& c : cases) {
    auto e = parse_core_cli_error("cursor", c.out, c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.out;
    EXPECT_EQ(e.detail(), c.detail) << c.out;
    EXPECT_EQ(e.app(), "cursor");
  }
}

}  // namespace
}  // namespace tavik
