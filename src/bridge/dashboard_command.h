// The browser dashboard command: obtains a current scoped session from the Core (the running
// warmup, else a fresh bootstrap stored as the shared warmup result, else the bounded bundled
// recovery), refreshes the shared snapshot with it and hands its checked address to the system
// browser. The session task blocks (up to 60 s for the warmup or the bootstrap, plus the
// recovery's bounds): run it on a worker. A session made stale by a newer warmup result is never opened.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "bridge/dispatcher.h"
#include "bridge/startup_commands.h"
#include "core/errors.h"
#include "core/process.h"
#include "startup/snapshot.h"
#include "startup/warmup.h"

namespace tavik {

inline constexpr std::string_view kSessionChanged =
    "The Core session changed during browser recovery. Try opening the dashboard again.";

struct DashboardSession {
  CoreBootstrap bootstrap;
  std::string source;
  std::uint64_t generation = 0;
  CoreSource runtime_kind = CoreSource::Override;
};

struct DashboardFailure {
  std::string code;
  std::string message;
};

struct DashboardServices {
  std::chrono::milliseconds warmup_wait{60'000};
  // A fresh bootstrap of the discovered Core; empty: the real one with a 60 s time-out.
  std::function<std::expected<DiscoveredBootstrap, CoreError>(const AppHandle&)> bootstrap;
  // The bundled recovery for a generation; empty: recover_session_from_bundled_core.
  std::function<RecoveryOutcome(std::optional<std::uint64_t>)> recover;
  // The checked hand-off to the browser; its failure text is the reply.
  std::function<std::expected<void, std::string>(const std::string& url)> open_in_browser;
  CoreUpdateController* updates = nullptr;
  // Whether this build ships a Core; the answer to a Core that cannot be had depends on it.
  bool bundles_core = build_bundles_core();
};

std::expected<DashboardSession, DashboardFailure> dashboard_session_task(const AppHandle& app, CoreWarmup& warmup,
                                                                         const DashboardServices& services);

ActionResponse desktop_open_dashboard(const AppHandle& app, SnapshotCache& cache, CoreWarmup& warmup,
                                      const DashboardServices& services);

CommandReply run_open_dashboard_command(DesktopApp& app, const nlohmann::json& args);

}  // namespace tavik
