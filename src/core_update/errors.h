// The one error value of the managed runtime and of every Core update step. Plain values, never
// thrown. Each error has a stable code, a technical display text (for the diagnostic log), a fixed
// summary per kind and a user text (the summary, sometimes with a cleaned detail).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tavik {

class CoreUpdateError {
 public:
  // The order is the kind index of the summary table.
  enum class Kind : std::uint8_t {
    UnsupportedPlatform,
    ReleaseFeed,
    MissingAssets,
    UntrustedAssetUrl,
    InvalidManifest,
    IntegrityFailed,
    StageFailed,
    DaemonStopFailed,
    CandidatePreflight,
    RolledBack,
    ProtectedAppNeedsApproval,
    ProtectedAppReconnectFailed,
    UpdateFailed,
  };
  static constexpr std::size_t kKindCount = 13;

  static CoreUpdateError unsupported_platform() { return CoreUpdateError(Kind::UnsupportedPlatform); }
  static CoreUpdateError release_feed(std::string d) { return CoreUpdateError(Kind::ReleaseFeed, {}, std::move(d)); }
  // A release feed whose host gave no answer at all (the name did not resolve, the connection
  // was refused, the time ran out): only then is the user told it could not be reached.
  static CoreUpdateError release_host_unreachable(std::string d) {
    CoreUpdateError e(Kind::ReleaseFeed, {}, std::move(d));
    e.host_unreachable_ = true;
    return e;
  }
  static CoreUpdateError missing_assets() { return CoreUpdateError(Kind::MissingAssets); }
  static CoreUpdateError untrusted_asset_url() { return CoreUpdateError(Kind::UntrustedAssetUrl); }
  static CoreUpdateError invalid_manifest(std::string d) {
    return CoreUpdateError(Kind::InvalidManifest, {}, std::move(d));
  }
  static CoreUpdateError integrity_failed() { return CoreUpdateError(Kind::IntegrityFailed); }
  static CoreUpdateError stage_failed(std::string d) { return CoreUpdateError(Kind::StageFailed, {}, std::move(d)); }
  static CoreUpdateError stage_failed(const std::error_code& ec) { return stage_failed(ec.message()); }
  static CoreUpdateError daemon_stop_failed() { return CoreUpdateError(Kind::DaemonStopFailed); }
  static CoreUpdateError candidate_preflight(std::string d) {
    return CoreUpdateError(Kind::CandidatePreflight, {}, std::move(d));
  }
  static CoreUpdateError rolled_back(std::string d) { return CoreUpdateError(Kind::RolledBack, {}, std::move(d)); }
  static CoreUpdateError protected_app_needs_approval(std::string app, std::string d) {
    return CoreUpdateError(Kind::ProtectedAppNeedsApproval, std::move(app), std::move(d));
  }
  static CoreUpdateError protected_app_reconnect_failed(std::string app, std::string d) {
    return CoreUpdateError(Kind::ProtectedAppReconnectFailed, std::move(app), std::move(d));
  }
  static CoreUpdateError update_failed(std::string d) { return CoreUpdateError(Kind::UpdateFailed, {}, std::move(d)); }

  Kind kind() const { return kind_; }
  std::size_t kind_index() const { return static_cast<std::size_t>(kind_); }
  const std::string& app() const { return app_; }
  const std::string& detail() const { return detail_; }
  bool host_unreachable() const { return host_unreachable_; }
  bool operator==(const CoreUpdateError&) const = default;

 private:
  explicit CoreUpdateError(Kind kind, std::string app = {}, std::string detail = {})
      : kind_(kind), app_(std::move(app)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string app_;
  std::string detail_;
  bool host_unreachable_ = false;
};

// Stable snake_case code of the kind, e.g. "core_update_stage_failed".
std::string_view core_update_error_code(const CoreUpdateError& error);
// The display text, with the full detail; for logs and diagnostic events.
std::string describe_core_update_error(const CoreUpdateError& error);
// The fixed sentence of a kind index 0..12; the empty text for any other index.
std::string_view core_update_error_summary(std::size_t kind_index);
// What the status and the state file carry: a release feed that did answer, but not usably, is not
// called unreachable.
std::string core_update_error_user_text(const CoreUpdateError& error);

// The first 32 white-space separated words of the output (invalid UTF-8 replaced), single-spaced.
std::string summarize_command_output(std::string_view bytes);

// A failed Core CLI reply as one of the two protected-app kinds.
CoreUpdateError parse_core_cli_error(std::string_view app, std::string_view out, std::string_view err);

}  // namespace tavik
