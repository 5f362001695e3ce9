// TrayController, the shared state behind the tray: the icon and the four items that change, the
// summary last applied, the review awareness, the Core version the tray last saw, the navigation
// locks and ticket, and the update-check flag. The routines here put a Core bootstrap (or the
// unknown state) on the tray and keep the update item current. They run on any thread; the tray
// items hop to the main thread themselves and nobody waits for them. Without a TrayController
// (no tray) every routine returns without effect. Lock order: last_summary, then the awareness.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/contract.h"
#include "core/discovery.h"
#include "core/errors.h"
#include "platform/platform.h"
#include "tray/review_awareness.h"
#include "tray/status_summary.h"

namespace tavik {

// The Desktop update status as the tray reads it: its phase and, while installing, a percentage.
struct TrayDesktopUpdate {
  std::string phase;
  std::optional<int> percent;
};

// What the tray reaches outside itself; the defaults are the real services.
struct TrayServices {
  std::function<void(DesktopApp&, const ReviewNotice&)> post_notice;  // empty: notices are dropped
  // Absent when no Desktop update controller is managed.
  std::function<std::optional<TrayDesktopUpdate>(DesktopApp&)> desktop_update;
  std::function<std::expected<CoreDiscovery, CoreError>(const AppHandle&)> discover;
  std::function<std::optional<std::string>(const AppHandle&, const CoreDiscovery&)> probe_version;
};

TrayServices default_tray_services();

class TrayController {
 public:
  TrayController(std::shared_ptr<Tray> tray, TrayServices services = default_tray_services());
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  std::shared_ptr<Tray> tray_icon;
  std::shared_ptr<TrayItem> status_item, summary_item, inbox_item, update_item;
  TrayServices services;

  std::mutex last_summary_mutex;
  std::optional<TrayStatusSummary> last_summary;
  GuardedReviewAwareness review_awareness;
  std::mutex core_version_mutex;
  std::optional<std::string> core_version;
  std::mutex navigation_lock;
  std::mutex route_lock;
  std::atomic<std::uint64_t> navigation_ticket{0};
  std::atomic<bool> update_check_in_flight{false};
  // Set while a Desktop install that a tray check started holds the update-check flag.
  std::atomic<bool> desktop_install_from_tray{false};
  // A decision notice that no notification server took (none was there yet, as at login): shown
  // once one is. Never held together with the other locks.
  std::mutex unheard_mutex;
  std::optional<ReviewNotice> unheard_notice;
  std::uint64_t review_notice_sequence = 0;  // the newest decision notice's, or a settled count's
};

std::shared_ptr<TrayController> try_tray_controller(DesktopApp& app);

void apply_snapshot_to_tray(DesktopApp& app, const CoreBootstrap& bootstrap);
void mark_tray_state_unknown(DesktopApp& app, bool unsupported_version);
void apply_tray_summary(DesktopApp& app, TrayStatusSummary summary);
// A posted review notice that no notification server took: a decision notice is kept until a
// server is there (the approvals it announces are remembered as announced all the same).
void hold_unheard_review_notice(DesktopApp& app, const ReviewNotice& notice);
// A notification server is there now: the held notice is posted, while approvals still wait.
void announce_unheard_review_notice(DesktopApp& app);
// May run the Core's --version probe: never call it on the main thread.
std::optional<std::string> resolve_tray_core_version(DesktopApp& app);
void store_tray_core_version(DesktopApp& app, std::optional<std::string> version);
void refresh_tray_update_item(DesktopApp& app);
bool tray_update_available(DesktopApp& app);
std::optional<TrayDesktopUpdate> tray_update_status(DesktopApp& app);
// The tray's last Core version without running anything (for the main thread).
std::optional<std::string> known_tray_core_version(DesktopApp& app);

}  // namespace tavik
