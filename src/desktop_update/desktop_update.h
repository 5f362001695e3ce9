// The Desktop's own update: one check (run_desktop_update_check), one pass of the background
// check loop and the recheck after a channel change, and the install (start_desktop_update_install
// and its thread, install_desktop_update) with the restart into the new version. Everything the
// work touches comes in through DesktopUpdateServices, so tests hand in loopback feeds, temporary
// homes and a recording restart. Checks and installs block their thread: never the main thread.
// The install thread is owned by DesktopUpdateWorkers, which Quit stops and waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core_update/coordinator.h"
#include "desktop_update/status.h"
#include "desktop_update/updater.h"
#include "platform/app_handle.h"
#include "platform/net/https_client.h"
#include "support/clock.h"

namespace tavik {

// Texts of the check and the install.
inline constexpr const char* kDesktopReadyMessage =
    "A new version of QEN Tavik Desktop is ready. Restart to finish updating.";
inline constexpr const char* kDesktopCheckFailedMessage =
    "The update check did not finish. You can get the latest version from the Desktop download page.";
// A failed check whose feed could not be reached at all: the connection is the likely cause.
inline constexpr const char* kDesktopCheckUnreachableMessage =
    "The Desktop app update check did not finish: the update server could not be reached. Check your connection "
    "and try again.";
inline constexpr const char* kDesktopReadyTitle = "QEN Tavik update ready";
inline constexpr const char* kDesktopReadyBody = "A new version is ready. Restart QEN Tavik to finish updating.";
inline constexpr const char* kDesktopReadyDetail = "A newer signed Desktop release is available and waiting for a restart.";
inline constexpr const char* kNoUpdateReady = "No Desktop update is ready to install.";
inline constexpr const char* kFinishingAnotherUpdate = "Finishing another update first. Try again in a moment.";
inline constexpr const char* kUpdateAlreadyInProgress = "A Desktop update is already in progress.";
inline constexpr const char* kInstallingMessage = "Installing the new version. QEN Tavik restarts when it finishes.";
inline constexpr const char* kInstallFailedMessage =
    "The update could not be installed, so the current version is still running. You can get the latest version "
    "from the Desktop download page.";
inline constexpr const char* kUpdateNoLongerAvailable = "The update is no longer available.";
inline constexpr const char* kInstalledDetail = "The verified Desktop update was installed; restarting into it.";
inline constexpr const char* kInstallThreadRefused = "The update could not start. Try again in a moment.";

// Owns the install and recheck threads: a thread lets go of itself once its body (and what the
// body holds) has ended, so finished ones cost nothing until Quit; at destruction or Quit the
// running ones are asked to stop and waited for.
class DesktopUpdateWorkers {
 public:
  DesktopUpdateWorkers();
  ~DesktopUpdateWorkers();
  DesktopUpdateWorkers(const DesktopUpdateWorkers&) = delete;
  DesktopUpdateWorkers& operator=(const DesktopUpdateWorkers&) = delete;
  // The error is the system's refusal to start a thread, or that Quit has begun.
  std::expected<void, std::string> start(std::function<void(std::stop_token)> body);
  // Waits for every started thread to end by itself.
  void join_all();
  // At Quit: refuses later starts, asks every thread to stop and waits for it.
  void stop_and_join();
  // The threads whose body has not ended yet.
  std::size_t held() const;

 private:
  struct Shared;
  // Shared with the threads, which touch it after their body has ended.
  std::shared_ptr<Shared> shared_;
};

struct DesktopUpdateTiming {
  std::chrono::milliseconds loop_interval{21'600'000};
  std::chrono::milliseconds core_update_retry{900'000};
  std::chrono::milliseconds recent_check{3'600'000};
  // The tray's wait for a check that another caller runs.
  std::chrono::milliseconds ready_poll{200};
  std::chrono::milliseconds ready_wait{8'000};
};

// The feed, key and loop timing of the application's updater: the build's settings, unless the
// application manages another value of this type (tests point it at a loopback feed).
struct DesktopUpdateSettings {
  std::string stable_feed_url;
  std::string public_key;
  DesktopUpdateTiming timing;
};

struct DesktopUpdateServices {
  AppHandle app;
  std::shared_ptr<DesktopUpdateController> controller;
  std::shared_ptr<UpdateCoordinator> coordinator;  // null: no coordinator, uncoordinated
  DesktopUpdateSink sink;
  // Posts the ready notification; the poster drops it when notifications are off.
  std::function<void(const TrayNotification&)> notify;
  // After a failed install: publish the failed "desktop" session and show our own interface.
  std::function<void(const std::optional<std::string>& latest_version)> report_failed_install;
  // Ends this process into the installed executable; an error means it did not (then roll back).
  std::function<std::expected<void, std::string>(const InstalledUpdate& installed)> restart;
  std::shared_ptr<const HttpsClient> http;
  std::shared_ptr<DesktopUpdateWorkers> workers;
  const WallClock* clock = &system_wall_clock();
  std::string stable_feed_url;
  std::string public_key;
  std::string platform_key = desktop_platform_key();
  std::filesystem::path install_dir;  // empty: the executable's directory
  DesktopUpdateTiming timing;
  // Requested at Quit: a feed read or a wait in progress ends early.
  std::stop_token stop;
  // Told each entry's name as the install unpacks it (tests act in the middle of an install).
  std::function<void(std::string_view name)> unpack_observer;
};

// Where the download is kept while it is checked: desktop-update/ in the data folder, or without
// one a folder named after this user in the temporary folder. Only this user can write either,
// unless desktop-update/ is a link the user made: the folder it leads to keeps the user's mode.
std::filesystem::path desktop_update_work_dir(const AppHandle& app);

// The updater for the channel of the current preferences, or the failure's text.
std::expected<DesktopUpdater, std::string> build_desktop_updater(const DesktopUpdateServices& services);

// One whole check; takes over `state` and saves it. Returns at once when a check or install runs.
void run_desktop_update_check(const DesktopUpdateServices& services, PersistentDesktopUpdateState state);

// One pass of the background check loop: how long to wait before the next, and whether the
// first-pass marker stays set.
struct DesktopCheckLoopPass {
  std::chrono::milliseconds wait;
  bool first_pass_after;
  bool checked;
};
DesktopCheckLoopPass desktop_update_check_loop_pass(const DesktopUpdateServices& services, bool first_pass);

// The check after the user changed the update channel: no hour rule, no Core-update rule.
void recheck_desktop_update(const DesktopUpdateServices& services);

// The Desktop's part of a channel change: the ready flag cleared, the saved result forgotten
// (the last check time kept), the idle status published, then one recheck on an owned worker
// (it ends at Quit). Nothing of it can fail the preferences save.
void reset_desktop_update_for_channel(const DesktopUpdateServices& services);

// The body of the Desktop update check thread: passes until `stop` is requested, each wait ending
// at the stop. The checks read the feed with the same token.
void desktop_update_check_loop(DesktopUpdateServices services, std::stop_token stop);

// The tray's look at the Desktop first: a remembered newer version becomes "ready" again, else one
// check runs (and a check already under way is waited for, up to ready_wait); a ready update is
// then installed. True when the install started (restore_frontend has run then).
bool announce_desktop_update_ready(const DesktopUpdateServices& services, const std::function<void()>& restore_frontend);

// Starts the install on a thread of its own, or refuses with one of the refusal texts.
std::expected<void, std::string> start_desktop_update_install(const DesktopUpdateServices& services);

// The install thread's body. On success it hands over to services.restart and returns.
void install_desktop_update(const DesktopUpdateServices& services, std::stop_token stop);

// ---- The restart into the installed version ----

// The restart starts the installed executable with no arguments: the launch's own (a claim
// link among them) were handled by this process and are not replayed.
struct DesktopRestartPlan {
  InstalledUpdate installed;
};

// Stored until the event loop has ended and the single-instance lock is released.
void set_pending_desktop_restart(DesktopRestartPlan plan);
std::optional<DesktopRestartPlan> take_pending_desktop_restart();

// At start-up, before anything else: a swap of the application folder that a crash or power loss
// interrupted is completed or undone (its recovery record says which); the staging folders of
// installs whose process is gone (their owner record says whose) and the downloads that dead
// processes left in `work_dir` are removed, whatever state they are in; a `work_dir` that is a
// link is not swept through (the folder it leads to was not made here).
void recover_desktop_update_at_start(const std::filesystem::path& install_dir, const std::filesystem::path& work_dir);

// Once this version has started (its window or tray is up): the previous folder of the update
// that restarted into it is removed, then the update folders that dead processes left beside the
// application folder, each only when it is exactly an install; a folder left is logged with why.
void finish_desktop_update_after_start(const AppHandle& app, const std::filesystem::path& install_dir,
                                       const std::optional<std::string>& previous_variable);

// At start-up, when the front undid an update whose new version did not start: the failed-install
// event with the front's reason and, in the state file, that version as the failed one (first
// thing, before anything can fail or check), then, once the application is up, the failed status
// with the failed-install text. Checks offer only versions newer than the failed one.
void log_undone_desktop_update(const AppHandle& app, const std::string& reason);
void publish_undone_desktop_update(const DesktopUpdateServices& services);

// Replaces this process with the installed executable (no arguments; descriptors closed but the
// held start record, which goes to the new front; the environment built for it, never this
// process's own changed). Only returns on failure: then the
// previous version is put back and started instead; the text says what happened when even that
// fails.
std::string exec_desktop_restart(const DesktopRestartPlan& plan);

// The end of a shutdown that overran its bound: a pending restart still happens (the new version
// is in place), else the process ends with `code`. Never returns.
[[noreturn]] void abandon_into_pending_restart(int code);

}  // namespace tavik
