// The application's background life, wired: the site's workers (pending claim, claim hand-off,
// first-launch report) and the background threads, made for the composition root; the claim link
// of the first launch; a second launch (its claim links, the window brought forward, the
// relaunch maintenance, the claim when the Core is up); and the stop of every such worker at Quit.
// Called on the main thread by run's set-up and single-instance relay.
#pragma once

#include "platform/platform.h"
#include "platform/single_instance.h"
#include "site/site_workers.h"
#include "startup/background.h"

namespace tavik {

// The site's requests and the claim's browser hand-off, with the real effects.
std::shared_ptr<SiteWorkers> make_site_workers(const AppHandle& app);
// The background threads (not started), over the services built before them: the warmup, the
// site's workers, the Core update controller and services. Null without the warmup or the site.
std::shared_ptr<BackgroundThreads> make_background_threads(DesktopApp& app);
// Set-up step 2: the first claim link among the process arguments stays pending.
void store_launch_claim_link(DesktopApp& app);
// Set-up steps 10 to 13: the warmup, then the reporter, the health observer and the scheduler.
void start_background_threads(DesktopApp& app);
// The relaunch maintenance's effects for this application: the hook rebind and the 75 s status
// read run the Core with the application's environment and stop (a Quit ends them), the new
// bootstrap goes to the tray, and its dashboard session opens the home route in the main window.
// The stale-daemon retirement and the user shim are the real ones (left empty).
RelaunchServices relaunch_services(DesktopApp& app);
// A second launch handed over its arguments.
void on_second_instance(DesktopApp& app, const SecondLaunch& launch);
// At Quit, inside the bounded shutdown wait (the application's stop already requested), before the
// platform goes: the tray's workers, the Desktop install threads, the site's workers and the
// background threads are asked to stop and joined.
void stop_background_services(DesktopApp& app);

}  // namespace tavik
