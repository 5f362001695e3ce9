/*
 * Gathers the settings record in two layers: the command at the end binds the application's
 * services into optional callbacks, and the task calls them and does without, or uses a default
 * for, each one that is empty. The Core's source and version are settled first because they decide
 * the channel words. One policy observation then comes from the cached live status or, failing
 * that, from the warmup's bootstrap. What cannot be learned becomes null, "unknown", "unresolved"
 * or "unavailable" in the record instead of failing the command.
 */
#include "bridge/settings_overview.h"

#include "core/process.h"
#include "core_update/types.h"
#include "desktop_update/status.h"
#include "records/core_update_status.h"
#include "records/diagnostics.h"
#include "records/preferences.h"
#include "startup/live_status.h"
#include "startup/warmup.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {
namespace {

// Text of white space alone counts as absent, so a blank version or revision from the Core is no
// evidence in observe_policy.
bool present_after_trim(const std::optional<std::string>& text) {
  return text && !trim_white_space(*text).empty();
}

std::string_view permission_word(NotificationPermission permission) {
  switch (permission) {
    case NotificationPermission::Granted: return "granted";
    case NotificationPermission::Denied: return "denied";
    case NotificationPermission::NotRequested: return "not_requested";
    case NotificationPermission::Unknown: return "unknown";
    case NotificationPermission::Unavailable: break;
  }
  return "unavailable";
}

// Stands in when no desktop_update service is bound: only the running version is known, and what
// an updater would have to find out is null.
nlohmann::ordered_json idle_desktop_update(const AppHandle& app) {
  nlohmann::ordered_json out;
  out["phase"] = "idle";
  out["currentVersion"] = app.version;
  out["latestVersion"] = nullptr;
  out["checkedAt"] = nullptr;
  out["message"] = "";
  out["dismissed"] = false;
  out["percent"] = nullptr;
  return out;
}

// Whole seconds (toward zero) since a time in the past; nothing for a time in the future or one too
// far from now for the difference in nanoseconds to hold.
std::optional<std::uint64_t> age_in_seconds(SysNanos at, std::chrono::system_clock::time_point now) {
  std::int64_t age_ns = 0;
  const std::int64_t now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now).time_since_epoch().count();
  if (__builtin_sub_overflow(now_ns, at.time_since_epoch().count(), &age_ns) || age_ns < 0) return std::nullopt;
  // Integer division drops the fraction: 1,999,999,999 ns gives 1. A time one nanosecond ahead of
  // now gives -1 above and so no age at all.
  return static_cast<std::uint64_t>(age_ns / 1'000'000'000);
}

}  // namespace

std::optional<PolicyObservation> observe_policy(const CoreBootstrap& bootstrap, std::chrono::system_clock::time_point now) {
  // A bootstrap of another schema is not interpreted. The task then has no policy from it and goes
  // on to its next source.
  if (bootstrap.schema != kBootstrapSchema) return std::nullopt;
  PolicyObservation o;
  if (bootstrap.observed_at) {
    // A time that does not parse, or lies in the future, leaves the age empty, and that also turns
    // both evidence words below to "unknown".
    if (auto at = parse_rfc3339(*bootstrap.observed_at)) o.sample_age_seconds = age_in_seconds(*at, now);
  }
  o.live_status_supported = bootstrap.status_read_supported;
  o.runtime_state = std::string(snapshot_status_word(bootstrap.status));
  o.protection_state = std::string(protection_state_word(bootstrap.protection.state));
  const std::string& cloud = bootstrap.cloud.status;
  // The Core's cloud status is free text, so only these four exact words pass through; "Connected"
  // with a capital becomes "unknown".
  o.cloud_state = (cloud == "connected" || cloud == "syncing" || cloud == "not_connected" || cloud == "error")
                      ? cloud
                      : "unknown";
  // Evidence needs a dated sample and one of these three statuses. With any other status a version
  // or revision in the bootstrap is not reported, even when its text is present.
  bool evidence = o.sample_age_seconds && (bootstrap.status == SnapshotStatus::Ready ||
                                           bootstrap.status == SnapshotStatus::AttentionRequired ||
                                           bootstrap.status == SnapshotStatus::SetupRequired);
  o.received_evidence = evidence && present_after_trim(bootstrap.cloud.policy_bundle_version) ? "reported" : "unknown";
  o.applied_evidence = evidence && present_after_trim(bootstrap.cloud.applied_revision) ? "reported" : "unknown";
  return o;
}

nlohmann::ordered_json serialize_policy_observation(const PolicyObservation& o) {
  nlohmann::ordered_json out;
  out["contractVersion"] = kBootstrapSchema;
  out["sampleAgeSeconds"] = o.sample_age_seconds ? nlohmann::ordered_json(*o.sample_age_seconds) : nullptr;
  out["liveStatusSupported"] = o.live_status_supported;
  out["runtimeState"] = o.runtime_state;
  out["protectionState"] = o.protection_state;
  out["cloudState"] = o.cloud_state;
  out["receivedEvidence"] = o.received_evidence;
  out["appliedEvidence"] = o.applied_evidence;
  return out;
}

std::string_view core_kind_word(std::optional<CoreSource> source) {
  if (!source) return "unresolved";
  switch (*source) {
    case CoreSource::Override: return "override";
    case CoreSource::SelectedRuntime: return "managed";
    case CoreSource::Bundled: return "bundled";
    case CoreSource::SearchPath: return "external";
  }
  // Reached only by a value outside the enumerators, which reads the same as no source.
  return "unresolved";
}

// A managed or bundled Core is "stable" and follows the preference whatever its version says. For
// an override or search-path Core the version decides: a version that is not stable gives "alpha",
// a missing one gives "stable", and neither follows the preference.
CoreChannel core_channel_of(std::optional<CoreSource> source, const std::optional<std::string>& version) {
  bool follows = source == CoreSource::SelectedRuntime || source == CoreSource::Bundled;
  if (follows) return {"stable", true};
  bool stable = !version || is_stable_core_version(std::string_view(*version));
  return {stable ? "stable" : "alpha", false};
}

nlohmann::ordered_json settings_overview_task(const AppHandle& app, CoreUpdateController* updates,
                                              const SettingsOverviewServices& services) {
  DesktopPreferences preferences = load_desktop_preferences(app);
  // The switch says what the next login does: an entry the desktop turned off (its own start-up
  // settings) starts nothing, whatever the file remembers.
  if (preferences.launch_at_login && services.launch_at_login_on) {
    // Only a definite "off" overrides the preference; an unknown answer leaves it as loaded. The
    // change is made to this local copy, which is serialized below and not written back here.
    if (auto on = services.launch_at_login_on(); on && !*on) preferences.launch_at_login = false;
  }
  // Runs before core_update_status below, so the status shown is read after the reconciliation.
  if (updates) reconcile_core_update_status(app, *updates);
  // A failed discovery is no error here: the source stays empty, the kind reads "unresolved", and
  // no version probe is possible.
  auto discovery = services.discover ? services.discover() : discover_core(app);
  std::optional<CoreSource> source;
  if (discovery) source = discovery->source;

  CoreUpdateStatus status = updates ? core_update_status(*updates) : default_core_update_status();
  // The version is looked for in order of cost: the installed managed version, then the updater's
  // current version, and only when both are missing or empty a run of the discovered Core itself.
  std::optional<std::string> version = installed_managed_core_version(app);
  if (!version || version->empty()) version = status.current_version;
  if ((!version || version->empty()) && discovery) {
    auto probed = services.probe_version ? services.probe_version(discovery->path) : probe_core_version(discovery->path);
    version = probed ? std::optional<std::string>(*probed) : std::nullopt;
  }
  // An empty string from any of the three sources becomes null in the record and is not judged by
  // core_channel_of as if it were a version.
  if (version && version->empty()) version.reset();
  CoreChannel channel = core_channel_of(source, version);

  std::optional<PolicyObservation> policy;
  // Read once, so that both possible policy sources are aged against the same moment.
  auto now = services.now ? services.now() : std::chrono::system_clock::now();
  if (services.cached_live_status) {
    if (auto live = services.cached_live_status()) policy = observe_policy(*live, now);
  }
  // Also tried when a live status was there but observe_policy refused its schema.
  if (!policy && services.warmup_bootstrap) {
    if (auto ready = services.warmup_bootstrap()) policy = observe_policy(*ready, now);
  }

  nlohmann::ordered_json out;
  out["appVersion"] = app.version;
  out["desktopChannel"] = uses_stable_desktop_channel(preferences.update_channel, app) ? "stable" : "beta";
  out["coreVersion"] = version ? nlohmann::ordered_json(*version) : nullptr;
  out["coreKind"] = core_kind_word(source);
  out["coreChannel"] = channel.channel;
  out["coreChannelFollowsPreference"] = channel.follows_preference;
  out["platform"] = diagnostic_platform();
  out["architecture"] = diagnostic_architecture();
  auto code = last_support_code();
  out["lastSupportCode"] = code ? nlohmann::ordered_json(*code) : nullptr;
  out["preferences"] = serialize_desktop_preferences(preferences);
  out["policyObservation"] = policy ? serialize_policy_observation(*policy) : nullptr;
  out["notificationPermission"] =
      permission_word(services.read_permission ? services.read_permission() : NotificationPermission::Unavailable);
  out["coreUpdate"] = serialize_core_update_status(status);
  out["desktopUpdate"] = services.desktop_update ? services.desktop_update() : idle_desktop_update(app);
  return out;
}

CommandReply run_settings_overview_command(DesktopApp& app, const nlohmann::json&) {
  SettingsOverviewServices services;
  // The Core's version read runs with the application's environment and ends at Quit.
  services.probe_version = [read = core_read_settings(app.handle, StartupServices{})](const std::filesystem::path& core) {
    return probe_core_version(core, read);
  };
  if (Platform* platform = app.platform) {
    services.read_permission = [platform] { return platform->notifier().permission(); };
    services.launch_at_login_on = [platform]() -> std::optional<bool> {
      auto on = platform->launch_at_login().is_enabled();
      // A failed read becomes "unknown", not "off", so the task keeps the remembered preference.
      return on ? std::optional<bool>(*on) : std::nullopt;
    };
  }
  if (auto reader = app.services.status_reader) {
    services.cached_live_status = [reader] { return peek_cached_core_status(*reader); };
  }
  if (auto warmup = app.services.warmup) {
    services.warmup_bootstrap = [warmup] { return peek_warmup_result(*warmup); };
  }
  if (auto desktop = app.services.desktop_updates) {
    services.desktop_update = [desktop] { return desktop_update_status_json(desktop->status()); };
  }
  // Held in a local for the whole call because the task receives only the raw pointer. A null one
  // makes the task skip the reconciliation and use the default status.
  auto updates = app.services.core_updates;
  return settings_overview_task(app.handle, updates.get(), services);
}

}  // namespace tavik
