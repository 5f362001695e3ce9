// The one start-up decision of which Core this process runs: the override, else a verified
// managed install at least as new as the bundled Core, else the bundled Core promoted into the
// managed runtime, else the bundled Core beside the executable; when there is none, nothing (Core
// discovery then decides, and no version is claimed for it). Rejected records are set aside.
// Publishes the choice in SELECTED_CORE_PATH, the Core update status, the state file and the
// diagnostic log, and asks for a hook rebind when the Core changed. Runs once, on the main thread
// during set-up, before any thread runs Core commands; it never stops the application. During an
// update's first start, which may still be undone, its changes to the managed runtime's records
// are held until the start can no longer be undone: the version put back then finds the Core it
// chose, never one this version chose (a newer bundled Core it may not know how to run).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "platform/app_handle.h"
#include "core_update/bundled.h"
#include "core_update/managed.h"
#include "core_update/types.h"

namespace tavik {

inline constexpr std::string_view kVersionUnreadableRecordName = "current.version-unreadable.json";

// When the selection changes the managed runtime's records (current.json and its shim, records
// set aside or restored, the switch backup): at once, or held for apply_held_runtime_records.
// The copy of the bundled Core into its version folder, which no record names yet, and the state
// file (which Core ran last) are written at once either way.
enum class RuntimeRecordChanges { Immediate, Held };

// What the selection works from; the defaults are this build's release and promotion.
struct StartupRuntimeInputs {
  std::function<std::optional<BundledCoreRelease>()> bundled_release = [] { return bundled_core_release(); };
  // Empty: stage_bundled_core with the application's executable.
  std::function<std::expected<StagedBundledCore, CoreUpdateError>(const ManagedRuntimeLayout&)> promote;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  RuntimeRecordChanges changes = RuntimeRecordChanges::Immediate;
};

// The record changes a held selection left, in their order.
struct HeldRuntimeRecords {
  std::vector<std::function<void()>> steps;
};

HeldRuntimeRecords select_startup_runtime(const AppHandle& app, CoreUpdateController& controller,
                                          const StartupRuntimeInputs& inputs = {});

// Makes the held changes once the start can no longer be undone, under the Core update lock. When
// a repair or an update holds it, they are dropped: it chooses the Core itself, and a later start
// decides again. Whether they were made.
bool apply_held_runtime_records(HeldRuntimeRecords held, CoreUpdateController& controller);

}  // namespace tavik
