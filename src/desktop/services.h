// The composition root: build_desktop_services creates the desktop application's long-lived
// services, once, before the event loop, in their fixed order, into the named slots of
// DesktopApp::services (platform/desktop_app.h); the run function keeps them until it has stopped
// every worker (stop_background_work) and freed the platform. Nothing else creates them, and each
// slot is written in one place: here, or for the tray's three at set-up step 6 (desktop/run.cpp,
// desktop/tray_wiring.cpp) before the threads that read them start. Command arms, threads and the
// shell helpers read the slots (null: not built) or are handed the services they use.
//
// The order: the snapshot cache, the Core update controller, the release endpoints; the Desktop
// update controller, its install threads, the update coordinator and the session controller;
// navigation, the live status reader, the shell view, the warmup; the one set of Core update
// services and the Core update command's forced run; the site's workers and the background threads
// (not started: set-up steps 10 to 13 start them, in app.threads); the tray's threads and what a
// notification click opens; NativeFrontendOrigin from the context (empty until set-up captures our
// interface's address). The system opener is the platform's (Platform::opener), built by the GTK entry.
//
// A slot a test set before the call is kept in place of the default (e.g. release endpoints on
// loopback, the Desktop update feed). Adding a service: give it a slot in DesktopServices, create it
// here in its place, and start any thread it needs in app.threads (joined at shutdown; never a
// detached thread). A blocking task goes to the platform's blocking pool, shut down at the same point.
#pragma once

#include "app_context/app_context.h"
#include "platform/platform.h"

namespace tavik {

// Once, on the main thread, before the platform and the event loop.
void build_desktop_services(DesktopApp& app, const AppContext& context);

}  // namespace tavik
