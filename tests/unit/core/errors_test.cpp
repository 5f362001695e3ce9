/*
 * Pins the machine codes and the sentences shown for two families of errors, CoreError and
 * CoreRepairError. Table rows pair an error with the exact strings the lookup functions must
 * return, so a change of wording in the error code has to be repeated here. Some repair sentences
 * depend on whether the build ships a Core. The tests pass that flag explicitly, so both wordings
 * are checked in whichever build runs them.
 */
#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavik {
namespace {

TEST(CoreError, CodesAndTexts) {
  struct Case {
    CoreError error;
    std::string code;
    std::string text;
  };
  // The command_failed row passes an empty detail: the sentence then still ends in the colon and
  // space, because the detail is simply appended.
  const Case cases[] = {
      {CoreError::not_found(), "core_not_found", "QEN Tavik Core was not found"},
      {CoreError::timeout(), "core_timeout", "QEN Tavik Core command timed out"},
      {CoreError::command_failed(""), "core_command_failed", "QEN Tavik Core command failed: "},
      {CoreError::invalid_json("x"), "core_invalid_json", "QEN Tavik Core returned invalid JSON: x"},
      {CoreError::unsupported_version("4.0.0"), "core_unsupported_version",
       "QEN Tavik Core 4.0.0 is outside the supported Desktop range Core 3.x, including alpha, beta, rc, dev, "
       "and post releases"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_error_code(c.error), c.code);
    EXPECT_EQ(describe_core_error(c.error), c.text);
  }
}

TEST(CoreRepairError, CodesInOrder) {
  EXPECT_EQ(repair_error_code(CoreRepairError::ExternalOverride), "repair_external_override");
  EXPECT_EQ(repair_error_code(CoreRepairError::SessionChanged), "core_session_changed");
  EXPECT_EQ(describe_repair_error(CoreRepairError::UpdateLock),
            "Desktop could not serialize Core repair with an in-flight managed update.");
  // Checked at compile time: giving the enum a wider underlying type stops this file from
  // building.
  static_assert(sizeof(CoreRepairError) == 1);
}

// Reinstalling, or relaunching without the override, reaches a reviewed Core only in a build that
// ships one; a build without one says what it needs. Every other sentence is the same either way.
TEST(CoreRepairError, AMissingCoreReadsByWhetherTheBuildShipsOne) {
  // The sentence for a build with a Core is compared whole. For a build without one, the test only
  // requires that this fragment of advice is gone.
  struct Case {
    CoreRepairError error;
    std::string with_core;
    std::string advice_for_a_shipped_core;
  };
  const Case cases[] = {
      {CoreRepairError::BundledMissing,
       "The verified QEN Tavik Core bundled with this app is unavailable. Reinstall QEN Tavik Desktop.", "Reinstall"},
      {CoreRepairError::ExternalOverride,
       "Desktop is using a Core runtime chosen outside the usual update path, so it will not replace that runtime. "
       "Relaunch QEN Tavik Desktop from its install location to use the reviewed runtime.",
       "from its install location"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_repair_error(c.error, true), c.with_core);
    const std::string without(describe_repair_error(c.error, false));
    EXPECT_EQ(without.find(c.advice_for_a_shipped_core), std::string::npos) << without;
    // Each of the three words has to appear somewhere in the sentence, in any order, so the rest
    // of its wording can change without touching this test.
    for (const char* needed : {"~/.local/bin", "PATH", "QEN_TAVIK_DESKTOP_CORE"}) {
      EXPECT_NE(without.find(needed), std::string::npos) << needed << " in " << without;
    }
  }
  const auto missing = CoreRepairError::BundledMissing;
  // These two errors must read the same with either flag, which samples the rule that only the
  // rows above vary.
  for (auto other : {CoreRepairError::BundledIdentity, CoreRepairError::DaemonStop}) {
    EXPECT_EQ(describe_repair_error(other, false), describe_repair_error(other, true)) << repair_error_code(other);
  }
  // The one-argument form answers for this build's own setting (TAVIK_BUNDLED_CORE_FILE).
  EXPECT_EQ(describe_repair_error(missing), describe_repair_error(missing, build_bundles_core()));
  EXPECT_EQ(repair_error_code(missing), "repair_bundled_missing");
}

}  // namespace
}  // namespace tavik
