// The release-notes and issue page commands, which open fixed pages of the maker's organisation
// on the release host in the system browser (addresses built from compiled-in parts and a checked
// Core version only), and the Core diagnostics command, which runs `doctor --json` and checks only
// the shape of its answer (nothing of it reaches the web view or leaves the machine).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/dispatcher.h"
#include "core/errors.h"
#include "core/process.h"

namespace tavik {

inline constexpr std::string_view kReleaseOrganisationPath = "/quillbrae/";

// The release host's https origin (TAVIK_RELEASE_WEB_ORIGIN).
std::string release_web_origin();

// 1 to 64 bytes of ASCII letters, digits, "-" and ".".
bool is_usable_core_version(std::string_view version);
// The release-tag page of the version ("v" or "alpha/v"), else the releases page.
std::string core_release_notes_address(std::string_view origin, const std::optional<std::string>& version);
// Only pages of the organisation, with a rest of 1 to 200 bytes of [A-Za-z0-9-./_].
std::expected<void, std::string> check_release_page_address(std::string_view origin, std::string_view address);

using BrowserOpen = std::function<std::expected<void, std::string>(const std::string& url)>;

std::expected<void, std::string> desktop_open_core_release_notes(std::string_view origin,
                                                                 const std::optional<std::string>& version,
                                                                 const BrowserOpen& open);
// Opens only addresses that begin with "https://".
std::expected<void, std::string> open_fixed_https_page(const std::string& address, const BrowserOpen& open);
std::expected<void, std::string> desktop_open_issue_page(std::string_view origin, const BrowserOpen& open);

// The diagnostics reply for the doctor run's result.
using DoctorRun = std::function<std::expected<CoreCommandOutput, CoreError>(const std::vector<std::string>& args)>;
ActionResponse desktop_run_diagnostics(const AppHandle& app, const DoctorRun& run);

// The dispatcher arms.
CommandReply run_open_core_release_notes_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_open_issue_page_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_diagnostics_command(DesktopApp& app, const nlohmann::json& args);

}  // namespace tavik
