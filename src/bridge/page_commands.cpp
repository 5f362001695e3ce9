/*
 * Opens release and issue pages in the system browser and runs Core's doctor check. Page addresses
 * are put together from the release origin, the organisation path and, for release notes, a Core
 * version; they are checked before the BrowserOpen callback sees them. The run_ functions at the
 * end connect this logic to the application by supplying the platform's browser and the real Core
 * runner, while the functions above them take both as callbacks and need no DesktopApp.
 */
#include "bridge/page_commands.h"

#include <chrono>

#include "core_update/types.h"
#include "records/diagnostics.h"
#include "shell/navigation.h"
#include "startup/warmup.h"
#include "support/json.h"

namespace tavik {
namespace {

constexpr std::string_view kDoctorFailed =
    "Core did not return a valid diagnostic result. Try again and use support code core_doctor_failed.";

// Leaves out "?", "#", "%" and ":", so an address with a query, a fragment or an escape is
// refused.
bool release_path_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// The browser of the platform; a refusal when the application has none.
BrowserOpen platform_browser(DesktopApp& app) {
  // The pointer is tested when the page is opened, not here, so an address refusal comes before a
  // missing browser is reported.
  Platform* platform = app.platform;
  return [platform](const std::string& url) -> std::expected<void, std::string> {
    if (!platform) return std::unexpected(std::string(kBrowserCouldNotStart));
    return platform->opener().open_url(url);
  };
}

CommandReply null_or_rejection(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return nlohmann::ordered_json(nullptr);
}

// Exit status 0 is not enough: the output must also parse as one JSON object with two arrays and
// an object under the names below. Empty ones pass, as in
// {"tables":[],"adapters":[],"package_shims":{}}.
bool doctor_shape_ok(const CoreCommandOutput& output) {
  if (output.status != 0) return false;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(output.stdout_bytes);
  } catch (const std::exception&) {
    return false;
  }
  if (!value.is_object()) return false;
  auto tables = value.find("tables");
  auto adapters = value.find("adapters");
  auto shims = value.find("package_shims");
  return tables != value.end() && tables->is_array() && adapters != value.end() && adapters->is_array() &&
         shims != value.end() && shims->is_object();
}

}  // namespace

std::string release_web_origin() { return TAVIK_RELEASE_WEB_ORIGIN; }

bool is_usable_core_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  for (char c : version) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string core_release_notes_address(std::string_view origin, const std::optional<std::string>& version) {
  std::string base = std::string(origin) + std::string(kReleaseOrganisationPath) + "qen-tavik/releases";
  // A missing or unusable version is no error; the user gets the list of releases instead.
  if (!version || !is_usable_core_version(*version)) return base;
  // If 1.4.0 counts as stable the address ends in releases/tag/v1.4.0, otherwise in
  // releases/tag/alpha/v1.4.0.
  return base + (is_stable_core_version(*version) ? "/tag/v" : "/tag/alpha/v") + *version;
}

std::expected<void, std::string> check_release_page_address(std::string_view origin, std::string_view address) {
  // The organisation path ends with a slash, so a longer organisation name that merely starts the
  // same does not match.
  std::string prefix = std::string(origin) + std::string(kReleaseOrganisationPath);
  if (!origin.starts_with("https://") || !address.starts_with(prefix)) {
    return std::unexpected(std::string("Only project release pages can be opened externally."));
  }
  auto rest = address.substr(prefix.size());
  // Addresses built above stay well within the limit: "qen-tavik/releases/tag/alpha/v" is 30
  // bytes, and a version adds at most 64, which makes 94.
  bool valid = !rest.empty() && rest.size() <= 200;
  for (char c : rest) valid = valid && release_path_char(c);
  if (!valid) return std::unexpected(std::string("The release page address is not valid."));
  return {};
}

std::expected<void, std::string> desktop_open_core_release_notes(std::string_view origin,
                                                                 const std::optional<std::string>& version,
                                                                 const BrowserOpen& open) {
  std::string address = core_release_notes_address(origin, version);
  if (auto checked = check_release_page_address(origin, address); !checked) return checked;
  return open(address);
}

std::expected<void, std::string> open_fixed_https_page(const std::string& address, const BrowserOpen& open) {
  if (!address.starts_with("https://")) {
    return std::unexpected(std::string("Only fixed HTTPS pages can be opened externally."));
  }
  return open(address);
}

std::expected<void, std::string> desktop_open_issue_page(std::string_view origin, const BrowserOpen& open) {
  return open_fixed_https_page(std::string(origin) + std::string(kReleaseOrganisationPath) +
                                   "qen-tavik-desktop/issues/new/choose",
                               open);
}

ActionResponse desktop_run_diagnostics(const AppHandle& app, const DoctorRun& run) {
  auto start = std::chrono::steady_clock::now();
  // Holds three outcomes: empty when the run threw, an error when Core could not be run properly,
  // or the output. The chain below must test them in that order, since each step dereferences what
  // the one before has proved present.
  std::optional<std::expected<CoreCommandOutput, CoreError>> result;
  try {
    result = run({"doctor", "--json"});
  } catch (...) {
    result.reset();
  }
  bool ok = false;
  std::string message;
  if (!result) {
    message = "The local Core action task did not complete.";
  } else if (!*result) {
    message = describe_core_error(result->error());
  } else if (!doctor_shape_ok(**result)) {
    message = std::string(kDoctorFailed);
  } else {
    ok = true;
    message = "QEN Tavik Core completed the local action.";
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  DiagnosticFields fields{.duration_ms = static_cast<std::uint64_t>(elapsed.count()), .detail = message};
  if (!ok) fields.code = "core_doctor_failed";
  // Written before the message is replaced below, so on success the log and the page get different
  // sentences; on failure they share one.
  append_diagnostic_event(app, diagnostic_event("core_doctor", ok ? "succeeded" : "failed", fields));
  if (ok) {
    message = "Privacy-safe local diagnostics completed. No diagnostic payload was exposed to the WebView or uploaded.";
  }
  return action_response(ok, message);
}

CommandReply run_open_core_release_notes_command(DesktopApp& app, const nlohmann::json&) {
  std::optional<std::string> version;
  // Without a Core update controller the version stays empty and the list of releases opens.
  if (auto updates = app.services.core_updates) version = core_update_status(*updates).current_version;
  return null_or_rejection(desktop_open_core_release_notes(release_web_origin(), version, platform_browser(app)));
}

CommandReply run_open_issue_page_command(DesktopApp& app, const nlohmann::json&) {
  return null_or_rejection(desktop_open_issue_page(release_web_origin(), platform_browser(app)));
}

CommandReply run_diagnostics_command(DesktopApp& app, const nlohmann::json&) {
  // The application's environment, and Quit ends the checks as it ends every Core command.
  const CoreRunSettings settings = core_run_settings(app.handle, StartupServices{});
  // Capturing by reference is fine because the callback is called before desktop_run_diagnostics
  // returns and is not kept.
  auto reply = desktop_run_diagnostics(app.handle, [&app, &settings](const std::vector<std::string>& args) {
    return run_discovered_core_command(args, app.handle, settings);
  });
  return reply_with(std::move(reply));
}

}  // namespace tavik
