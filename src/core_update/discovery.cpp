/*
 * Checks whether a newer Core release exists and turns the answer into the status shown to the
 * user; it installs nothing. discover_core_update settles the current version under the
 * controller's update lock, publishes a "checking" status, and looks the release up. final_status
 * then words the outcome, record_check saves it, and the controller receives it last. A stop
 * during a failed lookup puts the earlier status back instead.
 */
#include "core_update/discovery.h"

#include "core/discovery.h"
#include "core_update/managed.h"
#include "core_update/state_file.h"
#include "support/rfc3339.h"

namespace tavik {

namespace {

std::string channel_word(bool stable) { return stable ? "stable" : "alpha"; }

// Treats an empty version as absent, so the chain of fallbacks in discover_core_update moves on to
// its next source.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

CoreUpdateStatus final_status(const CoreUpdateStatus& base, const std::optional<std::string>& current, bool stable,
                              const std::expected<FoundCoreRelease, CoreUpdateError>& found) {
  CoreUpdateStatus s;
  s.current_version = current;
  s.last_updated_at = base.last_updated_at;
  s.latest_version = base.latest_version;
  const std::string channel = channel_word(stable);
  const std::string on_latest = "Tavik CLI is on the latest " + channel + " release.";
  if (!found) {
    // A release without its assets is not shown as a failure: the user is told the installed Core
    // is the latest.
    if (found.error().kind() == CoreUpdateError::Kind::MissingAssets) {
      s.status = "current";
      s.message = on_latest;
    } else {
      s.status = "failed";
      s.message = "The Core update check did not finish. The installed runtime was not changed. " +
                  core_update_error_user_text(found.error());
    }
    return s;
  }
  const CoreReleaseCandidate& r = found->release;
  bool newer = true;
  if (current) {
    auto parsed = parse_core_version(*current);
    // A current version that does not parse is compared as text only, so any different release
    // counts as newer. With 3.0.181 installed, finding 3.0.181 gives false and 3.0.182 gives true;
    // with no current version, newer stays true.
    if ((parsed && !(r.parsed_version > *parsed)) || *current == r.version) newer = false;
  }
  // When 3.0.182 is installed and 3.0.181 is found, the status names 3.0.182 as the latest rather
  // than an older release.
  s.latest_version = newer ? r.version : current;
  s.status = "current";
  if (!newer && !r.newer_listing) {
    s.message = on_latest;
  } else if (!newer) {
    s.status = "publishing";
    s.message = "Tavik CLI " + *r.newer_listing +
                " is still publishing. Check for updates again in a minute. This computer stays on " +
                current.value_or("") + " until that release is installable.";
  } else if (!r.newer_listing) {
    s.message = "Tavik CLI " + r.version + " is available. Use Install update to apply it.";
  } else {
    s.message = "Tavik CLI " + r.version + " is available. A newer listing (" + *r.newer_listing +
                ") is still publishing. Use Install update to apply " + r.version + " now.";
  }
  return s;
}

void record_check(const AppHandle& app, const std::string& checked_at, const std::optional<std::string>& current) {
  auto layout = managed_runtime_layout(app);
  if (!layout || !ensure_managed_runtime_dirs(*layout)) return;
  // The saved state is loaded first and only a few fields are changed, so the rest survives the
  // save.
  PersistentUpdateState state = load_core_update_state_or_empty(layout->update_state_path);
  if (state.schema.empty()) state.schema = std::string(kCoreUpdateStateSchema);
  state.last_checked_at = checked_at;
  if (current) replace_text_if_changed(state.last_version, *current);
  (void)save_core_update_state(layout->update_state_path, state);
}

}  // namespace

ReleaseLookupSettings app_release_lookup_settings(const AppHandle& app, const ReleaseEndpoints& endpoints) {
  ReleaseLookupSettings lookup = default_release_lookup_settings();
  lookup.fetch.endpoints = endpoints;
  lookup.fetch.env = &app.environment();
  lookup.fetch.stop = app.stop;
  return lookup;
}

DiscoveryServices app_discovery_services(const AppHandle& app, const ReleaseEndpoints& endpoints) {
  DiscoveryServices s;
  s.lookup = app_release_lookup_settings(app, endpoints);
  s.read.run.env = &app.environment();
  if (!app.executable.empty()) s.read.run.self_executable = app.executable;
  s.read.run.stop = app.stop;
  return s;
}

CoreUpdateStatus discover_core_update(const AppHandle& app, CoreUpdateController& controller,
                                      const DiscoveryServices& services) {
  // An externally managed Core returns before the lock, the lookup and the record, with its status
  // unchanged.
  if (core_update_status(controller).status == "managed_externally") return core_update_status(controller);
  reconcile_core_update_status(app, controller);
  const CoreUpdateStatus base = core_update_status(controller);
  auto lock = controller.lock_update();

  auto found_core = discover_core(app);
  // The managed installation's version comes first, then the one in the last status. The Core
  // itself is probed only when neither gives a version.
  std::optional<std::string> current = non_empty(installed_managed_core_version(app));
  if (!current) current = non_empty(base.current_version);
  if (!current && found_core) {
    if (auto probed = probe_core_version(found_core->path, services.read)) current = non_empty(*probed);
  }
  // A selected or bundled Core follows the stable channel whatever its version; for other sources
  // the version decides.
  const bool stable = (found_core && (found_core->source == CoreSource::SelectedRuntime ||
                                      found_core->source == CoreSource::Bundled)) ||
                      is_stable_core_version(current ? std::optional<std::string_view>(*current) : std::nullopt);

  CoreUpdateStatus checking = base;
  checking.status = "checking";
  checking.message = "Checking for the latest verified Tavik CLI " + channel_word(stable) + " release.";
  checking.current_version = current;
  set_core_update_status(controller, checking);

  // Taken before the lookup, so time spent on retries does not move the recorded check.
  const std::string checked_at = format_rfc3339_offset(services.clock->now());
  auto found = find_core_release_with_retry(stable, services.lookup);
  // Both stop tokens are asked because the caller's services may carry a different one from the
  // application's. A release that was found is still reported even if a stop has arrived.
  if (!found && (app.stop.stop_requested() || services.lookup.fetch.stop.stop_requested())) {
    // Cancelled by Quit: no check finished, so none is recorded (an automatic run would otherwise
    // be skipped as if this one had checked).
    set_core_update_status(controller, base);
    return base;
  }
  CoreUpdateStatus result = final_status(base, current, stable, found);
  result.last_checked_at = checked_at;
  // A failed lookup that was not stopped is recorded as well, since the check did run to its end.
  record_check(app, checked_at, result.current_version);
  set_core_update_status(controller, result);
  return result;
}

nlohmann::ordered_json desktop_discover_core_update(const AppHandle& app, CoreUpdateController& controller,
                                                    const DiscoveryServices& services) {
  return serialize_core_update_status(discover_core_update(app, controller, services));
}

}  // namespace tavik
