/*
 * Starts the two site jobs on named threads and moves tokens from command-line arguments into the
 * pending slot. The token has to be stored before the claim thread looks for it. The services are
 * shared as const objects, so both sides can read them without a lock.
 */
#include "site/site_workers.h"

namespace tavik {
namespace {

// Uses the event name of the job itself, so a thread that never started still leaves a failed
// outcome under the name a maintainer would search for.
void report_refused_thread(const AppHandle& app, const std::string& event, const PlatformError& error) {
  append_diagnostic_event(app, diagnostic_event(event, "failed", {.code = "thread_start_failed", .detail = error.message}));
}

}  // namespace

SiteWorkers::SiteWorkers(ClaimServices claim, FirstLaunchServices first_launch)
    : claim_(std::make_shared<const ClaimServices>(std::move(claim))),
      first_launch_(std::make_shared<const FirstLaunchServices>(std::move(first_launch))) {}

void SiteWorkers::spawn_install_claim_thread(const AppHandle& app) {
  // The lambda captures shared pointers and a copy of the handle rather than this, so the thread
  // keeps its services and the slot alive by itself.
  auto started = workers_.spawn("tavik-claim", [app, pending = pending_, services = claim_](std::stop_token stop) {
    run_install_claim_handoff(app, *pending, *services, stop);
  });
  if (!started) report_refused_thread(app, "points_install_claim", started.error());
}

void SiteWorkers::spawn_first_launch_report(const AppHandle& app) {
  auto started = workers_.spawn("tavik-first-run", [app, services = first_launch_](std::stop_token stop) {
    report_first_launch(app, *services, stop);
  });
  if (!started) report_refused_thread(app, "desktop_first_launch", started.error());
}

void store_first_claim_link(std::span<const std::string> args, PendingClaimToken& slot) {
  for (const auto& arg : args) {
    if (auto token = parse_claim_deep_link(arg)) {
      slot.store(std::move(*token));
      return;
    }
  }
}

// Unlike store_first_claim_link there is no early return, because a later link must replace an
// earlier one.
bool store_claim_links(std::span<const std::string> args, PendingClaimToken& slot) {
  bool found = false;
  for (const auto& arg : args) {
    if (auto token = parse_claim_deep_link(arg)) {
      slot.store(std::move(*token));
      found = true;
    }
  }
  return found;
}

}  // namespace tavik
