// The interface snapshot built from what the Core said: from its bootstrap record, or the
// unavailable and incompatible forms when it could not be used. Pure functions of their inputs and
// the wall clock they are given; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/contract.h"
#include "records/core_update_status.h"
#include "records/preferences.h"
#include "records/snapshot.h"
#include "support/clock.h"

namespace tavik {

// How one snapshot build came about. runtime_kind holds the source word of the Core that
// answered (the discovery's own vocabulary), absent when none answered.
struct SnapshotOutcome {
  DesktopSnapshot desktop_snapshot;
  std::optional<std::string> code;
  std::optional<std::string> runtime_kind;
  std::uint64_t budget_ms = 0;
  std::optional<std::uint64_t> duration_ms;
};

inline constexpr std::uint64_t kBootstrapBudgetMs = 75'000;
inline constexpr std::uint64_t kStillStartingBudgetMs = 5'000;

DesktopSnapshot snapshot_from_bootstrap(CoreBootstrap bootstrap, DesktopPreferences preferences,
                                        const WallClock& clock = system_wall_clock());
DesktopSnapshot unavailable_snapshot(std::string message, DesktopPreferences preferences,
                                     const WallClock& clock = system_wall_clock());
DesktopSnapshot unavailable_snapshot_from_text(std::string_view message, DesktopPreferences preferences,
                                               const WallClock& clock = system_wall_clock());
SnapshotOutcome incompatible_snapshot(std::optional<std::string> core_version, std::string_view message,
                                      std::string_view code, DesktopPreferences preferences,
                                      CoreUpdateStatus core_update, std::uint64_t elapsed_ms,
                                      const WallClock& clock = system_wall_clock());

}  // namespace tavik
