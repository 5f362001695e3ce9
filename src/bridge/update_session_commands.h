// The visible update session's commands as dispatcher arms, and the
// one CoreUpdateServices of the application (its service slot) that every caller of run_core_update
// shares: the window's session, the tray's Core update, the schedule and the Core update command.
// The session thread belongs to the application's thread group. Arguments are never logged: the
// proof carries a password.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "bridge/core_update_command.h"
#include "bridge/dispatcher.h"
#include "core_update/apply.h"
#include "core_update/discovery.h"
#include "core_update/visible_session.h"

namespace tavik {

inline constexpr const char* kCoreUpdateAlreadyRunning = "A Core update is already in progress.";
inline constexpr const char* kCoreUpdateCannotStart = "Desktop could not start a Core update.";
inline constexpr const char* kNoUpdateWaiting = "No Core update is waiting for approval proof.";
inline constexpr const char* kUpdateNoLongerWaiting = "The update is no longer waiting for approval proof.";
inline constexpr const char* kCoreUpdateStillRunning = "A Core update is still in progress.";
inline constexpr const char* kAbandonedUpdate =
    "You chose to keep using the current version. Try the update again when you want it.";

// The application's one set of services, made by the composition root from the services built
// before them (the coordinator, the session controller, the warmup) and the application's threads.
std::shared_ptr<CoreUpdateServices> make_core_update_services(DesktopApp& app);
// The release endpoints of the application (its slot, else the build's origins).
ReleaseEndpoints release_endpoints_of(const DesktopApp& app);
// Core update discovery over those services: their lookup (environment, stop token, endpoints)
// and their Core reads. The discovery command and the tray's check both use it.
DiscoveryServices core_discovery_services(DesktopApp& app);
// The Core update command's forced run, over those services.
std::shared_ptr<CoreUpdateRunHook> make_core_update_run_hook(std::shared_ptr<const CoreUpdateServices> services);
// The context of one visible session; nothing without the controllers and the services.
std::optional<VisibleSessionContext> visible_session_context(DesktopApp& app);

CommandReply run_get_update_session_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_begin_visible_core_update_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_submit_update_proof_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_dismiss_update_session_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_abandon_visible_update_command(DesktopApp& app, const nlohmann::json& args);

}  // namespace tavik
