/*
 * Reports the first launch by checking a marker file, signing and posting a request, and creating
 * the marker after the site accepts. The marker is the only memory between runs: a failure before
 * it is created leaves the next launch to try again. Clock, key, network and file errors all
 * travel as text through std::expected up to report_first_launch, which turns the result into a
 * single diagnostic event.
 */
#include "site/first_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/atomic_file.h"
#include "support/json.h"
#include "support/unique_fd.h"

namespace tavik {
namespace {

constexpr std::string_view kEvent = "desktop_first_launch";

DiagnosticEvent first_launch_event(std::string outcome, std::optional<std::string> code, std::string detail) {
  return diagnostic_event(std::string(kEvent), std::move(outcome), {.code = std::move(code), .detail = std::move(detail)});
}

// The sign is checked before the cast because a negative count would wrap to a huge unsigned
// number. Fractions are cut off, so 1.9 s after the epoch gives 1.
std::expected<std::uint64_t, std::string> system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(std::string("The system clock is set before 1970."));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

enum class MarkerState { Regular, Other, Missing };

// lstat does not follow links, so a symbolic link at the marker path counts as Other even when it
// points to a regular file. Only ENOENT means Missing; an error such as denied access is returned,
// so an unknown state is not taken for "not yet reported".
std::expected<MarkerState, std::string> examine_marker(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return MarkerState::Missing;
    return std::unexpected(describe_os_error(errno));
  }
  return S_ISREG(st.st_mode) ? MarkerState::Regular : MarkerState::Other;
}

std::expected<void, std::string> create_marker(const std::filesystem::path& dir) {
  std::error_code ec;
  // The data directory may not exist yet on a new installation; examine_marker reports Missing in
  // that case too.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(describe_os_error(ec.value()));
  auto path = dir / kFirstLaunchMarker;
  // O_EXCL makes the check and the creation one step, so of two processes finishing together one
  // creates the file and the other gets EEXIST.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return {};  // another process got there first: done all the same
    return std::unexpected(describe_os_error(errno));
  }
  // The content is not read back here; examine_marker looks only at the file type.
  if (int err = write_fully(fd.get(), "1"); err != 0) return std::unexpected(describe_os_error(err));
  return {};
}

std::expected<void, std::string> send_report(const AppHandle& app, const std::filesystem::path& dir,
                                             const FirstLaunchServices& services, const std::stop_token& stop) {
  // The time is read once, since the signed text and the request body must carry the same number.
  // The same holds for the device id and version below.
  auto launched_at = services.now_seconds ? services.now_seconds() : system_seconds();
  if (!launched_at) return std::unexpected(launched_at.error());
  std::string device_id = compute_device_id(services.site.device);
  const std::string& version = services.site.app_version.empty() ? app.version : services.site.app_version;
  // A missing key ends the report here, before any network traffic.
  auto mac = sign_attestation(first_launch_attestation_text(device_id, version, *launched_at), services.site.compiled_key);
  if (!mac) return std::unexpected(mac.error());
  std::string url = services.site.base_url + "/api/tavik/desktop/first-launch";
  auto reply = post_to_site(app, services.site, url, first_launch_request_body(version, device_id, *launched_at, *mac), stop);
  if (!reply) return std::unexpected(reply.error());
  auto response = read_complete_response(reply->body);
  if (!response) return std::unexpected(response.error());
  // post_to_site has already turned 400 and above into an error, so this catches other statuses,
  // such as 204 or 302, whose body still parsed, and a 200 with success false.
  if (reply->status != 200 || !response->success) {
    return std::unexpected("first launch rejected (" + std::to_string(reply->status) + ")");
  }
  return create_marker(dir);
}

}  // namespace

std::string first_launch_request_body(std::string_view app_version, std::string_view device_id,
                                      std::uint64_t launched_at, std::string_view mac) {
  // ordered_json writes members in the order they are inserted, so the order of these lines is the
  // order in the body.
  nlohmann::ordered_json body;
  body["appVersion"] = app_version;
  body["deviceId"] = device_id;
  body["launchedAt"] = launched_at;
  body["mac"] = mac;
  body["platform"] = kSitePlatform;
  return write_json_compact(body);
}

DiagnosticEvent report_first_launch(const AppHandle& app, const FirstLaunchServices& services, std::stop_token stop) {
  // The result has three cases: true for a report sent now, false for one already marked, and an
  // error text. Below, !outcome tests for the error and !*outcome for the false value.
  auto outcome = [&]() -> std::expected<bool, std::string> {
    if (!app.data_dir) return std::unexpected(std::string("The Desktop application data directory is unavailable."));
    auto state = examine_marker(*app.data_dir / kFirstLaunchMarker);
    if (!state) return std::unexpected(state.error());
    if (*state == MarkerState::Regular) return false;
    if (*state == MarkerState::Other) return std::unexpected(std::string("The first-launch marker must be a regular file."));
    auto sent = send_report(app, *app.data_dir, services, stop);
    if (!sent) return std::unexpected(sent.error());
    return true;
  }();
  DiagnosticEvent event;
  if (!outcome) {
    event = first_launch_event("failed", "first_launch_failed", outcome.error());
  } else if (!*outcome) {
    event = first_launch_event("skipped", "already_reported", "First launch was already reported for this install.");
  } else {
    event = first_launch_event("completed", std::nullopt, "Desktop first launch was reported after Core was ready.");
  }
  append_diagnostic_event(app, event);
  return event;
}

}  // namespace tavik
