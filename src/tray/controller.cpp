/*
 * Puts summaries and versions of the Core on the tray and decides when a review notice goes out.
 * Both the bootstrap and the unknown state end in apply_tray_summary, which writes the items,
 * picks a notice under the locks and posts it after releasing them. A decision notice that was not
 * delivered can be handed back to hold_unheard_review_notice, and goes out again with a later
 * summary or through announce_unheard_review_notice. The sequence number, guarded by
 * unheard_mutex, tells a late failure from the current notice. Storing a Core version also
 * refreshes the update item.
 */
#include "tray/controller.h"

#include "core/process.h"
#include "core/version.h"
#include "core_update/bundled.h"
#include "core_update/types.h"
#include "startup/warmup.h"

namespace tavik {

// Fills only discover and probe_version. post_notice and desktop_update stay empty until the
// caller sets them, and the code here tests for that before each call.
TrayServices default_tray_services() {
  TrayServices services;
  services.discover = [](const AppHandle& app) { return discover_core(app); };
  // With the application's stop token, so a probe still running at Quit ends with it.
  services.probe_version = [](const AppHandle& app, const CoreDiscovery& core) -> std::optional<std::string> {
    auto version = probe_core_version(core.path, core_read_settings(app, default_startup_services()));
    if (!version) return std::nullopt;
    return *version;
  };
  return services;
}

// A null tray is accepted: the items then stay null and set_text and set_enabled skip them.
TrayController::TrayController(std::shared_ptr<Tray> tray, TrayServices tray_services)
    : tray_icon(std::move(tray)), services(std::move(tray_services)) {
  if (tray_icon) {
    status_item = tray_icon->item("status");
    summary_item = tray_icon->item("summary");
    inbox_item = tray_icon->item("route-inbox");
    update_item = tray_icon->item("core-update");
  }
}

std::shared_ptr<TrayController> try_tray_controller(DesktopApp& app) { return app.services.tray; }

namespace {

void set_text(const std::shared_ptr<TrayItem>& item, const std::string& text) {
  if (item) (void)item->set_text(text);
}
void set_enabled(const std::shared_ptr<TrayItem>& item, bool enabled) {
  if (item) (void)item->set_enabled(enabled);
}

CoreUpdateStatus current_core_update_status(DesktopApp& app) {
  auto updates = app.services.core_updates;
  return updates ? core_update_status(*updates) : default_core_update_status();
}

}  // namespace

void apply_tray_summary(DesktopApp& app, TrayStatusSummary summary) {
  auto tray = try_tray_controller(app);
  if (!tray) return;
  set_text(tray->status_item, summary.headline);
  set_text(tray->summary_item, summary.summary);
  set_text(tray->inbox_item, tray_inbox_label(summary));
  set_enabled(tray->inbox_item, true);
  if (tray->tray_icon) (void)tray->tray_icon->set_tooltip(summary.tooltip);
  std::optional<ReviewNotice> notice;
  // While the counts are unknown, both flags are false: a held notice is then neither posted again
  // nor dropped.
  const bool waiting = summary.counts_known && summary.pending_count > 0;
  const bool settled = summary.counts_known && summary.pending_count == 0;
  {
    // Comparing with the previous summary and replacing it happen under one lock. Otherwise two
    // refreshes at once could both see the same old alert level and both announce the rise.
    std::lock_guard lock(tray->last_summary_mutex);
    notice = pick_review_notice(tray->review_awareness, summary, tray->last_summary);
    tray->last_summary = std::move(summary);
  }
  {
    // A new decision notice takes the place of one still unheard; with nothing pending any more
    // the unheard one has nothing left to announce. Otherwise this refresh tries it again, in
    // case the server came without a word on the bus.
    std::lock_guard lock(tray->unheard_mutex);
    // Example: notice 1 is posted, then notice 2 is picked. If the delivery of 1 fails afterwards,
    // hold_unheard_review_notice finds 1 != 2 and drops it.
    if ((notice && notice->opens_inbox) || settled) {
      tray->unheard_notice.reset();
      ++tray->review_notice_sequence;  // an older notice's delivery failing later is out of date
    } else if (!notice && waiting && tray->unheard_notice) {
      // Taken out under the lock, so only one caller posts it. The new number lets it be held
      // again should this delivery fail too. An attention notice in this round leaves the held one
      // where it is.
      notice = std::exchange(tray->unheard_notice, std::nullopt);
      ++tray->review_notice_sequence;
    }
    if (notice && notice->opens_inbox) notice->sequence = tray->review_notice_sequence;
  }
  // Posted with no lock held, because a delivery that fails at once may call
  // hold_unheard_review_notice on this thread, which locks unheard_mutex itself.
  if (notice && tray->services.post_notice) tray->services.post_notice(app, *notice);
}

void hold_unheard_review_notice(DesktopApp& app, const ReviewNotice& notice) {
  auto tray = try_tray_controller(app);
  if (!tray || !notice.opens_inbox) return;
  std::lock_guard lock(tray->unheard_mutex);
  // A newer notice was picked, or nothing is pending any more, since this one was posted.
  if (notice.sequence != tray->review_notice_sequence) return;
  tray->unheard_notice = notice;
}

void announce_unheard_review_notice(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  if (!tray) return;
  bool waiting = false;
  {
    // Copied out and released before unheard_mutex is taken, so the two locks are never nested.
    std::lock_guard lock(tray->last_summary_mutex);
    waiting = tray->last_summary && tray->last_summary->counts_known && tray->last_summary->pending_count > 0;
  }
  std::optional<ReviewNotice> notice;
  {
    std::lock_guard lock(tray->unheard_mutex);
    // With nothing known to be waiting, the held notice stays for a later call.
    if (waiting) notice = std::exchange(tray->unheard_notice, std::nullopt);
    if (notice) notice->sequence = ++tray->review_notice_sequence;
  }
  if (notice && tray->services.post_notice) tray->services.post_notice(app, *notice);
}

void apply_snapshot_to_tray(DesktopApp& app, const CoreBootstrap& bootstrap) {
  if (!try_tray_controller(app)) return;
  store_tray_core_version(app, bootstrap.core_version);
  apply_tray_summary(app, build_tray_status_summary(bootstrap));
}

// May run the version probe through resolve_tray_core_version, so the main thread must not call
// this either.
void mark_tray_state_unknown(DesktopApp& app, bool unsupported_version) {
  if (!try_tray_controller(app)) return;
  store_tray_core_version(app, resolve_tray_core_version(app));
  apply_tray_summary(app, unknown_tray_status_summary(unsupported_version));
}

// Same order of sources as resolve_tray_core_version, without its probe: the installed managed
// version, the stored one, the update status, then the bundled release.
std::optional<std::string> known_tray_core_version(DesktopApp& app) {
  if (auto installed = installed_managed_core_version(app.handle)) return installed;
  if (auto tray = try_tray_controller(app)) {
    std::lock_guard lock(tray->core_version_mutex);
    if (tray->core_version) return tray->core_version;
  }
  if (auto current = current_core_update_status(app).current_version) return current;
  if (auto bundled = bundled_core_release()) return bundled->text;
  return std::nullopt;
}

// A stored version answers before the probe, so a process is started only while neither an
// installed nor a stored version is known. A failed discovery or probe falls through to the later
// sources.
std::optional<std::string> resolve_tray_core_version(DesktopApp& app) {
  if (auto installed = installed_managed_core_version(app.handle)) return installed;
  auto tray = try_tray_controller(app);
  if (tray) {
    std::lock_guard lock(tray->core_version_mutex);
    if (tray->core_version) return tray->core_version;
  }
  // Only now a Core process: the --version probe, with its own time limit, and no lock held.
  TrayServices services = tray ? tray->services : default_tray_services();
  if (services.discover && services.probe_version) {
    if (auto core = services.discover(app.handle)) {
      if (auto probed = services.probe_version(app.handle, *core)) return probed;
    }
  }
  if (auto current = current_core_update_status(app).current_version) return current;
  if (auto bundled = bundled_core_release()) return bundled->text;
  return std::nullopt;
}

void store_tray_core_version(DesktopApp& app, std::optional<std::string> version) {
  auto tray = try_tray_controller(app);
  if (!tray) return;
  {
    std::lock_guard lock(tray->core_version_mutex);
    tray->core_version = std::move(version);
  }
  // Outside the lock, so readers of the version do not wait for the discovery this refresh runs.
  refresh_tray_update_item(app);
}

std::optional<TrayDesktopUpdate> tray_update_status(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  if (!tray || !tray->services.desktop_update) return std::nullopt;
  return tray->services.desktop_update(app);
}

// The installed managed version outranks the one in the update status. A missing or unparsable
// version on either side means no update, and so do equal versions.
bool tray_update_available(DesktopApp& app) {
  CoreUpdateStatus status = current_core_update_status(app);
  auto current = installed_managed_core_version(app.handle);
  if (!current) current = status.current_version;
  if (!current || !status.latest_version) return false;
  auto a = parse_core_version(*current), b = parse_core_version(*status.latest_version);
  return a && b && *b > *a;
}

void refresh_tray_update_item(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  // A running check keeps the item's present text; refreshes in the meantime change nothing.
  if (!tray || tray->update_check_in_flight.load(std::memory_order_acquire)) return;
  if (tray->services.discover) {
    auto core = tray->services.discover(app.handle);
    // Tested first, so an overridden Core hides even the progress of a Desktop install.
    if (core && core->source == CoreSource::Override) {
      set_text(tray->update_item, "Updates are managed externally");
      set_enabled(tray->update_item, false);
      return;
    }
  }
  auto desktop = tray_update_status(app);
  if (desktop && desktop->phase == "installing" && desktop->percent) {
    set_text(tray->update_item, "Updating QEN Tavik\u2026 " + std::to_string(*desktop->percent) + "%");
    set_enabled(tray->update_item, false);
    return;
  }
  // An install without a percentage also ends up here, labelled by its phase; no Desktop status
  // counts as idle.
  auto [label, enabled] = tray_update_label(tray_update_available(app), desktop ? desktop->phase : "idle");
  set_text(tray->update_item, label);
  set_enabled(tray->update_item, enabled);
}

}  // namespace tavik
