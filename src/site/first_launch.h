// The first-launch report: once per installation, after the Core came up, a signed request tells
// the maker's site that the Desktop was launched. The marker "first-launch-reported" in the
// application data directory remembers a report the site accepted (written only then). The
// outcome is one "desktop_first_launch" diagnostic event. Run it off the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/app_handle.h"
#include "records/diagnostics.h"
#include "site/site.h"

namespace tavik {

inline constexpr const char* kFirstLaunchMarker = "first-launch-reported";

struct FirstLaunchServices {
  SiteServices site;
  // Whole seconds since the Unix epoch, or the clock's error text; empty: the system clock.
  std::function<std::expected<std::uint64_t, std::string>()> now_seconds;
};

std::string first_launch_request_body(std::string_view app_version, std::string_view device_id,
                                      std::uint64_t launched_at, std::string_view mac);

// The whole report; appends its event and also returns it.
DiagnosticEvent report_first_launch(const AppHandle& app, const FirstLaunchServices& services,
                                    std::stop_token stop = {});

}  // namespace tavik
