// The bodies of the Desktop self-update commands. Each takes the services explicitly and answers
// a JSON value or a rejection sentence; the dispatcher runs the synchronous ones on the main
// thread and desktop_check_self_update on a blocking worker (it waits for the feed).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_update/desktop_update.h"
#include "platform/opener.h"

namespace tavik {

inline constexpr const char* kDesktopDownloadPage = "https://qen.dev/tavik/download";
inline constexpr const char* kOnlyFixedHttpsPages = "Only fixed HTTPS pages can be opened externally.";
inline constexpr const char* kReleasePageFailedDetail = "The Desktop download page could not be opened in a browser.";
inline constexpr const char* kChecksUnavailable = "Desktop update checks are not available right now.";
inline constexpr const char* kCheckDidNotFinish = "The update check did not finish.";

using SelfUpdateReply = std::expected<nlohmann::ordered_json, std::string>;

SelfUpdateReply desktop_get_self_update(const DesktopUpdateServices& services);
SelfUpdateReply desktop_check_self_update(const DesktopUpdateServices& services);
SelfUpdateReply desktop_apply_self_update(const DesktopUpdateServices& services);
SelfUpdateReply desktop_dismiss_self_update(const DesktopUpdateServices& services);
SelfUpdateReply desktop_open_release_page(const DesktopUpdateServices& services, SystemOpener& opener);
SelfUpdateReply desktop_open_desktop_release_notes(SystemOpener& opener);

// Opens only addresses that begin with "https://"; the opener's own failure text otherwise.
std::expected<void, std::string> open_fixed_https_page(SystemOpener& opener, std::string_view url);

}  // namespace tavik
