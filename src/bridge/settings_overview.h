// The settings overview: one read-only record of the installation (versions and channels, where
// the Core comes from, the last support code, the preferences, the policy last observed from the
// Core, the notification permission and both updaters). Gathered on a blocking worker: it may run
// the Core for its version and wait for the permission; it never waits behind a live status read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "core/contract.h"
#include "core/discovery.h"
#include "core/errors.h"
#include "platform/notifier.h"

namespace tavik {

class CoreUpdateController;
class CoreWarmup;

struct PolicyObservation {
  std::optional<std::uint64_t> sample_age_seconds;
  bool live_status_supported = false;
  std::string runtime_state;
  std::string protection_state;
  std::string cloud_state;
  std::string received_evidence;
  std::string applied_evidence;
};

std::optional<PolicyObservation> observe_policy(const CoreBootstrap& bootstrap, std::chrono::system_clock::time_point now);
nlohmann::ordered_json serialize_policy_observation(const PolicyObservation& observation);

struct SettingsOverviewServices {
  std::function<std::expected<CoreDiscovery, CoreError>()> discover;                             // empty: discover_core
  std::function<std::expected<std::string, CoreError>(const std::filesystem::path&)> probe_version;  // empty: probe_core_version
  std::function<NotificationPermission()> read_permission;      // empty: "unavailable"
  std::function<std::optional<CoreBootstrap>()> cached_live_status;  // the live status, when its lock is free
  std::function<std::optional<CoreBootstrap>()> warmup_bootstrap;    // the warmup's ready bootstrap
  std::function<nlohmann::ordered_json()> desktop_update;       // empty: the idle status
  std::function<std::optional<bool>()> launch_at_login_on;      // whether the login entry starts us; empty or absent: unknown
  std::function<std::chrono::system_clock::time_point()> now;   // empty: the system clock
};

// The Core's channel word and whether it follows the preference.
struct CoreChannel {
  std::string channel;
  bool follows_preference = false;
};
CoreChannel core_channel_of(std::optional<CoreSource> source, const std::optional<std::string>& version);
std::string_view core_kind_word(std::optional<CoreSource> source);

nlohmann::ordered_json settings_overview_task(const AppHandle& app, CoreUpdateController* updates,
                                              const SettingsOverviewServices& services);

CommandReply run_settings_overview_command(DesktopApp& app, const nlohmann::json& args);

}  // namespace tavik
