// The site's workers, owned by the application: the pending claim token, the install-claim
// hand-off and the first-launch report threads. Each worker owns copies of what it needs; the
// group is stopped and joined at Quit (stop_and_join, or destruction), which ends a claim wait
// and an exchange with the site early. A thread the system refuses is logged and skipped.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/app_handle.h"
#include "platform/worker_group.h"
#include "site/claim.h"
#include "site/first_launch.h"

namespace tavik {

class SiteWorkers {
 public:
  SiteWorkers(ClaimServices claim, FirstLaunchServices first_launch);
  PendingClaimToken& pending() { return *pending_; }

  void spawn_install_claim_thread(const AppHandle& app);
  void spawn_first_launch_report(const AppHandle& app);
  void stop_and_join() { workers_.stop_and_join(); }

 private:
  std::shared_ptr<PendingClaimToken> pending_ = std::make_shared<PendingClaimToken>();
  std::shared_ptr<const ClaimServices> claim_;
  std::shared_ptr<const FirstLaunchServices> first_launch_;
  WorkerGroup workers_;  // last: joined before the services above go
};

// Set-up: the first argument that is a claim link leaves its token pending.
void store_first_claim_link(std::span<const std::string> args, PendingClaimToken& slot);
// A second launch: every claim link in order (the last one stays pending); true when one was found.
bool store_claim_links(std::span<const std::string> args, PendingClaimToken& slot);

}  // namespace tavik
