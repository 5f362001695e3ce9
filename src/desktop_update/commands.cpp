/*
 * Each command is a thin layer over the controller and the update functions: it calls them, then
 * answers with the resulting status, null or a rejection.
 */
#include "desktop_update/commands.h"

#include "records/diagnostics.h"

namespace tavik {

SelfUpdateReply desktop_get_self_update(const DesktopUpdateServices& s) {
  return desktop_update_status_json(s.controller->status());
}

SelfUpdateReply desktop_check_self_update(const DesktopUpdateServices& s) {
  if (!s.coordinator) return std::unexpected(std::string(kChecksUnavailable));
  try {
    // Returns at once if another check or an install holds the controller, so the reply may show
    // that one's phase. A failed check is not a rejection either: it arrives as a status with
    // phase "failed".
    run_desktop_update_check(s, load_desktop_update_state(s.app));
  } catch (...) {
    return std::unexpected(std::string(kCheckDidNotFinish));
  }
  return desktop_update_status_json(s.controller->status());
}

SelfUpdateReply desktop_apply_self_update(const DesktopUpdateServices& s) {
  // Null means only that the worker has started; progress and failure follow as published
  // statuses.
  if (auto started = start_desktop_update_install(s); !started) return std::unexpected(started.error());
  return nlohmann::ordered_json(nullptr);
}

SelfUpdateReply desktop_dismiss_self_update(const DesktopUpdateServices& s) {
  DesktopUpdateStatus status = s.controller->status();
  status.dismissed = true;
  // Otherwise the next check that finds nothing new would bring the failure message back.
  s.controller->end_undone_notice();
  publish_desktop_update_status(*s.controller, s.sink, status);
  return desktop_update_status_json(status);
}

std::expected<void, std::string> open_fixed_https_page(SystemOpener& opener, std::string_view url) {
  if (!url.starts_with("https://")) return std::unexpected(std::string(kOnlyFixedHttpsPages));
  return opener.open_url(std::string(url));
}

SelfUpdateReply desktop_open_release_page(const DesktopUpdateServices& s, SystemOpener& opener) {
  // A failure here is recorded but still answered with null, unlike in the release notes command
  // below, which rejects.
  if (!open_fixed_https_page(opener, kDesktopDownloadPage)) {
    DiagnosticEvent event;
    event.event = "desktop_self_update";
    event.outcome = "failed";
    event.code = "desktop_update_release_page_failed";
    event.detail = kReleasePageFailedDetail;
    append_diagnostic_event(s.app, event);
  }
  return nlohmann::ordered_json(nullptr);
}

SelfUpdateReply desktop_open_desktop_release_notes(SystemOpener& opener) {
  if (auto opened = open_fixed_https_page(opener, kDesktopDownloadPage); !opened) {
    return std::unexpected(opened.error());
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tavik
