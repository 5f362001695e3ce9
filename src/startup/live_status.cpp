#include "startup/live_status.h"

#include "support/rfc3339.h"

namespace tavik {
namespace {

// The Core's answer to "desktop status --json" as the status read takes it (its schema, the status
// read supported, an observedAt that is a date-time, no session, a supported version), with the
// base's dashboard kept while the daemon runs; nothing when the read counts as failed.
std::optional<CoreBootstrap> accept_status_reply(std::string_view stdout_bytes, const CoreBootstrap& base) {
  auto reply = parse_core_bootstrap(stdout_bytes);
  if (!reply) return std::nullopt;
  if (reply->schema != kBootstrapSchema || !reply->status_read_supported) return std::nullopt;
  if (!reply->observed_at || !parse_rfc3339(*reply->observed_at)) return std::nullopt;
  // A status read must never hand out a dashboard session.
  if (reply->dashboard.session_url) return std::nullopt;
  if (!check_supported_core_version(reply->core_version)) return std::nullopt;
  // The session handed out by the bootstrap stays usable while the daemon runs.
  if (reply->daemon.running) reply->dashboard = base.dashboard;
  return std::move(*reply);
}

// The status reply when it is a usable status read, else nothing (the reason does not matter).
std::optional<CoreBootstrap> read_status_reply(const AppHandle& app, const CoreBootstrap& base,
                                               const StartupServices& services) {
  auto core = discover_core(app);
  if (!core) return std::nullopt;
  auto output = run_core_command(core->path, {"desktop", "status", "--json"}, services.timing.status_timeout, {},
                                 core_run_settings(app, services));
  if (!output || output->status != 0) return std::nullopt;
  return accept_status_reply(output->stdout_bytes, base);
}

}  // namespace

StatusIdentity status_identity_of(const CoreBootstrap& bootstrap) {
  return StatusIdentity{bootstrap.core_version, bootstrap.observed_at, bootstrap.dashboard.session_url};
}

CoreBootstrap unavailable_status_copy(CoreBootstrap last) {
  last.status = SnapshotStatus::RuntimeUnavailable;
  last.daemon.running = false;
  last.protection.state = ProtectionState::Unknown;
  last.protection.detail = "Local protection state could not be checked.";
  last.cloud.status = "unknown";
  last.cloud.detail = "Cloud state could not be checked. Last known policy details may be out of date.";
  last.message = "Core status could not be refreshed. Open QEN Tavik to retry.";
  last.dashboard.available = false;
  last.dashboard.session_url.reset();
  return last;
}

CoreBootstrap read_current_core_status(CoreStatusReader& reader, const CoreBootstrap& base, const AppHandle& app,
                                       const StartupServices& services) {
  if (!base.status_read_supported) return base;
  std::lock_guard lock(reader.mutex_);
  const StatusIdentity identity = status_identity_of(base);
  if (reader.status_identity_ == identity) {
    if (reader.read_at_ && services.clock->steady_now() - *reader.read_at_ < services.timing.status_reuse) {
      return reader.last_status_ ? *reader.last_status_ : base;
    }
  } else {
    reader.status_identity_ = identity;
    reader.last_status_ = base;
    reader.read_at_.reset();
  }

  CoreBootstrap answer;
  if (auto reply = read_status_reply(app, base, services)) {
    answer = std::move(*reply);
  } else {
    answer = unavailable_status_copy(reader.last_status_ ? *reader.last_status_ : base);
  }
  reader.last_status_ = answer;
  reader.read_at_ = services.clock->steady_now();
  return answer;
}

std::optional<CoreBootstrap> peek_cached_core_status(CoreStatusReader& reader) {
  std::unique_lock lock(reader.mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return reader.last_status_;
}

}  // namespace tavik
