/*
 * Turns the two error enums into stable codes and into sentences for the user. The codes and the
 * repair sentences come from tables indexed by the enum's numeric value, so table order and enum
 * order must change together. Core errors build their sentences in a switch because some include a
 * payload. Two repair sentences also depend on whether the build ships a Core.
 */
#include "core/errors.h"

#include <array>

namespace tavik {

namespace {
// The order is that of CoreError::Kind: Timeout has the value 3 and so picks "core_timeout". A new
// kind needs its code at the same position and a larger array size.
constexpr std::array<std::string_view, 9> kCoreErrorCodes = {
    "core_not_found",      "core_invalid_executable", "core_integrity_mismatch",
    "core_timeout",        "core_output_too_large",   "core_command_failed",
    "core_invalid_json",   "core_unsupported_contract", "core_unsupported_version",
};

struct RepairEntry {
  std::string_view code;
  std::string_view text;
};
// Follows the order of CoreRepairError, from ExternalOverride at 0 to SessionChanged at 8. An
// entry out of place would pair an error with another one's code and sentence without any compile
// error.
constexpr std::array<RepairEntry, 9> kRepairErrors = {{
    {"repair_external_override",
     "Desktop is using a Core runtime chosen outside the usual update path, so it will not replace that "
     "runtime. Relaunch QEN Tavik Desktop from its install location to use the reviewed runtime."},
    {"repair_bundled_missing",
     "The verified QEN Tavik Core bundled with this app is unavailable. Reinstall QEN Tavik Desktop."},
    {"repair_bundled_identity",
     "The bundled QEN Tavik Core did not pass local integrity and identity verification."},
    {"repair_state_unavailable", "Desktop could not prepare its local Core recovery state."},
    {"repair_bootstrap_timeout",
     "The verified bundled QEN Tavik Core did not answer before the fast-startup timeout."},
    {"repair_bootstrap_failed", "The verified bundled QEN Tavik Core could not start its local dashboard."},
    {"repair_daemon_stop",
     "Desktop could not stop the current Core daemon before repairing to the bundled runtime."},
    {"repair_update_lock", "Desktop could not serialize Core repair with an in-flight managed update."},
    {"core_session_changed", "The Core session changed before its queued repair could run."},
}};

// Whether the build put a Core beside the executable; the build defines it on this file alone.
#ifndef TAVIK_BUILD_BUNDLES_CORE
#define TAVIK_BUILD_BUNDLES_CORE 0
#endif

// A build made without a Core beside it (a build from source, and what scripts/install installs
// from it) is not mended by installing it again: its sentence says what it needs instead.
constexpr std::string_view kNoBundledCoreText =
    "This build of QEN Tavik Desktop comes without a QEN Tavik Core. Install the Tavik CLI (qen-tavik in "
    "~/.local/bin or on the PATH) or name one in QEN_TAVIK_DESKTOP_CORE, then choose Try again.";
// Nor does relaunching such a build without the override reach a reviewed runtime: it finds only
// what is installed, so the sentence names that and the override itself.
constexpr std::string_view kNoBundledCoreOverrideText =
    "Desktop is using a Core runtime chosen outside the usual update path, so it will not replace that "
    "runtime. This build of QEN Tavik Desktop comes without a QEN Tavik Core: mend the Core named in "
    "QEN_TAVIK_DESKTOP_CORE, or install the Tavik CLI (qen-tavik in ~/.local/bin or on the PATH) and start "
    "QEN Tavik Desktop without that variable.";
}  // namespace

// The view refers to a string literal, so it stays valid after `error` is gone.
std::string_view core_error_code(const CoreError& error) {
  return kCoreErrorCodes[static_cast<std::size_t>(error.kind())];
}

std::string describe_core_error(const CoreError& error) {
  using K = CoreError::Kind;
  // There is no default case, which lets a compiler warn when a new kind is left without a
  // sentence.
  switch (error.kind()) {
    case K::NotFound: return "QEN Tavik Core was not found";
    case K::InvalidExecutable: return "QEN Tavik Core path is not a regular executable file";
    case K::IntegrityMismatch: return "The bundled QEN Tavik Core failed local integrity verification";
    case K::Timeout: return "QEN Tavik Core command timed out";
    case K::OutputTooLarge: return "QEN Tavik Core output exceeded the Desktop limit";
    case K::CommandFailed: return "QEN Tavik Core command failed: " + error.payload();
    case K::InvalidJson: return "QEN Tavik Core returned invalid JSON: " + error.payload();
    case K::UnsupportedContract: return "QEN Tavik Core returned an unsupported contract";
    case K::UnsupportedVersion:
      // A payload of "2.9" reads "QEN Tavik Core 2.9 is outside the supported Desktop range Core
      // 3.x, ...", with the range text taken from the shared constant.
      return "QEN Tavik Core " + error.payload() + " is outside the supported Desktop range " +
             std::string(kSupportedCoreRange);
  }
  // Reached only by a value outside the enumerators, which gives an empty sentence.
  return {};
}

std::string_view repair_error_code(CoreRepairError error) {
  return kRepairErrors[static_cast<std::size_t>(error)].code;
}

// Other source files must ask this function rather than test the macro, which they would see as
// undefined.
bool build_bundles_core() { return TAVIK_BUILD_BUNDLES_CORE != 0; }

// Taking the build's nature as a parameter makes both wordings reachable from any build. Only the
// sentence varies: repair_error_code gives the same code either way, so logs stay comparable.
std::string_view describe_repair_error(CoreRepairError error, bool bundles_core) {
  if (!bundles_core && error == CoreRepairError::BundledMissing) return kNoBundledCoreText;
  if (!bundles_core && error == CoreRepairError::ExternalOverride) return kNoBundledCoreOverrideText;
  return kRepairErrors[static_cast<std::size_t>(error)].text;
}

std::string_view describe_repair_error(CoreRepairError error) {
  return describe_repair_error(error, build_bundles_core());
}

}  // namespace tavik
