// The one start-up decision of which Core this process runs: the override, else a verified
// managed install at least as new as the bundled Core, else the bundled Core promoted into the
// managed runtime, else the bundled Core beside the executable; when there is none, nothing (Core
// discovery then decides, and no version is claimed for it). Rejected records are set aside.
// Publishes the choice in SELECTED_CORE_PATH, the Core update status, the state file and the
// diagnostic log, and asks for a hook rebind when the Core changed. Runs once, on the main thread
// during set-up, before any thread runs Core commands; it never stops the application.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "platform/app_handle.h"
#include "core_update/bundled.h"
#include "core_update/managed.h"
#include "core_update/types.h"

namespace tavik {

inline constexpr std::string_view kVersionUnreadableRecordName = "current.version-unreadable.json";

// What the selection works from; the defaults are this build's release and promotion.
struct StartupRuntimeInputs {
  std::function<std::optional<BundledCoreRelease>()> bundled_release = [] { return bundled_core_release(); };
  // Empty: install_bundled_core with the application's executable.
  std::function<std::expected<BundledPromotion, CoreUpdateError>(const ManagedRuntimeLayout&)> promote;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
};

void select_startup_runtime(const AppHandle& app, CoreUpdateController& controller,
                            const StartupRuntimeInputs& inputs = {});

}  // namespace tavik
