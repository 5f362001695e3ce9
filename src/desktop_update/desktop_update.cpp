#include "desktop_update/desktop_update.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/abandoned_files.h"
#include "platform/posix/process_table.h"
#include "records/diagnostics.h"
#include "records/preferences.h"
#include "startup/background.h"
#include "support/env.h"
#include "support/rfc3339.h"

namespace tavik {

namespace {

void log_event(const DesktopUpdateServices& s, std::string outcome, std::optional<std::string> code,
               std::optional<std::string> version, std::string detail) {
  DiagnosticEvent event;
  event.event = "desktop_self_update";
  event.outcome = std::move(outcome);
  event.code = std::move(code);
  event.core_version = std::move(version);
  event.detail = std::move(detail);
  append_diagnostic_event(s.app, event);
}

void publish(const DesktopUpdateServices& s, const DesktopUpdateStatus& status) {
  publish_desktop_update_status(*s.controller, s.sink, status);
}

void log_kept_folder(const AppHandle& app, const std::string& why) {
  DiagnosticEvent event;
  event.event = "desktop_self_update";
  event.outcome = "skipped";
  event.detail = "A folder an update left was not removed: " + why;
  append_diagnostic_event(app, event);
}

std::filesystem::path install_dir_of(const DesktopUpdateServices& s) {
  return s.install_dir.empty() ? s.app.bundle_root() : s.install_dir;
}

// The version of an update that did not start here and was undone, while it is newer than the
// running one (a version installed by hand since then makes it moot).
std::optional<CoreVersion> undone_version(const DesktopUpdateServices& s, const PersistentDesktopUpdateState& state) {
  if (!state.last_failed_version) return std::nullopt;
  auto failed = parse_app_version(*state.last_failed_version);
  auto running = parse_app_version(s.app.version);
  if (!failed || !running || !is_newer_app_version(*failed, *running)) return std::nullopt;
  return failed;
}

// Whether the feed offers the undone version again: installing it would only fail the same way
// (a release of that version signed anew, or with other build metadata, is still that version).
// Any other version is offered as usual, an older one too (a channel change back to stable).
bool offers_undone_version(const DesktopUpdateServices& s, const PersistentDesktopUpdateState& state,
                           std::string_view offered) {
  auto failed = undone_version(s, state);
  auto version = parse_app_version(offered);
  return failed && version && !is_newer_app_version(*version, *failed) && !is_newer_app_version(*failed, *version);
}

}  // namespace

struct DesktopUpdateWorkers::Shared {
  std::mutex mutex;
  std::condition_variable released;
  std::list<std::jthread> threads;
  // Threads whose body has ended, joined by the next start or at Quit: a thread cannot join
  // itself, and one merely detached could still be running when the process exits.
  std::list<std::jthread> finished;
  bool stopping = false;
};

namespace {

void join_finished(std::list<std::jthread>& done) {
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

DesktopUpdateWorkers::DesktopUpdateWorkers() : shared_(std::make_shared<Shared>()) {}

DesktopUpdateWorkers::~DesktopUpdateWorkers() { stop_and_join(); }

std::expected<void, std::string> DesktopUpdateWorkers::start(std::function<void(std::stop_token)> body) {
  {
    std::list<std::jthread> done;
    {
      std::lock_guard lock(shared_->mutex);
      done.swap(shared_->finished);
    }
    join_finished(done);
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return std::unexpected(std::string("QEN Tavik is quitting."));
  try {
    // The thread looks for its own entry under the lock that is held here until it is in place.
    shared_->threads.emplace_back([shared = shared_, body = std::move(body)](std::stop_token stop) mutable {
      try {
        body(stop);
      } catch (...) {
        // The body turns its own failures into status; nothing may escape the thread.
      }
      body = nullptr;  // what the body holds goes while the thread still counts as running
      std::lock_guard lock(shared->mutex);
      const auto self = std::this_thread::get_id();
      for (auto it = shared->threads.begin(); it != shared->threads.end(); ++it) {
        if (it->get_id() != self) continue;
        shared->finished.splice(shared->finished.end(), shared->threads, it);  // it only returns from here
        break;
      }
      shared->released.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void DesktopUpdateWorkers::join_all() {
  std::list<std::jthread> done;
  {
    std::unique_lock lock(shared_->mutex);
    // Reached from one of these threads (its body held the last owner): it cannot wait for
    // itself, and ends on its own right after.
    const auto self = std::this_thread::get_id();
    for (auto it = shared_->threads.begin(); it != shared_->threads.end(); ++it) {
      if (it->get_id() != self) continue;
      it->detach();
      shared_->threads.erase(it);
      break;
    }
    shared_->released.wait(lock, [this] { return shared_->threads.empty(); });
    done.swap(shared_->finished);
  }
  join_finished(done);
}

void DesktopUpdateWorkers::stop_and_join() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& t : shared_->threads) t.request_stop();
  }
  join_all();
}

std::size_t DesktopUpdateWorkers::held() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

std::filesystem::path desktop_update_work_dir(const AppHandle& app) {
  if (app.data_dir) return *app.data_dir / "desktop-update";
  // Without a data folder: a folder named after this user in the shared temporary folder (the
  // download makes sure nobody else can write it, or uses a fresh one when the name is taken).
  std::filesystem::path temp = "/tmp";
  if (auto tmpdir = app.environment().get("TMPDIR"); tmpdir && tmpdir->starts_with('/')) temp = *tmpdir;
  return temp / ("org.qen.tavik.desktop-update-" + std::to_string(::geteuid()));
}

std::expected<DesktopUpdater, std::string> build_desktop_updater(const DesktopUpdateServices& s) {
  if (!s.http) return std::unexpected(std::string("The HTTPS client is not available."));
  if (!s.stable_feed_url.starts_with("https://")) {
    return std::unexpected(std::string("The update feed address is not a valid HTTPS address."));
  }
  const DesktopPreferences preferences = load_desktop_preferences(s.app);
  DesktopUpdaterSettings settings;
  settings.feed_url = desktop_feed_url_for_channel(
      s.stable_feed_url, uses_stable_desktop_channel(preferences.update_channel, s.app.version));
  settings.public_key = s.public_key;
  settings.platform_key = s.platform_key;
  settings.current_version = s.app.version;
  settings.install_dir = install_dir_of(s);
  settings.executable_name = s.app.executable.filename().string();
  if (settings.executable_name.empty()) settings.executable_name = "qen-tavik-desktop";
  settings.work_dir = desktop_update_work_dir(s.app);
  settings.work_place = s.app.data_dir ? WorkDirPlace::OwnDataFolder : WorkDirPlace::SharedTemporary;
  settings.unpack_observer = s.unpack_observer;
  return DesktopUpdater(std::move(settings), *s.http);
}

void run_desktop_update_check(const DesktopUpdateServices& s, PersistentDesktopUpdateState state) {
  if (!s.controller->try_begin()) return;
  DesktopUpdateStatus status = s.controller->status();
  // The notice of an undone update stays until a newer version comes or the user dismisses it.
  const bool keeps_undone_notice = s.controller->undone_notice() && undone_version(s, state).has_value();
  status.phase = "checking";
  status.message.clear();
  status.percent.reset();
  publish(s, status);

  DesktopCheckAnswer answer = std::unexpected(std::string("The update check did not finish."));
  try {
    auto updater = build_desktop_updater(s);
    answer = updater ? updater->check(s.stop) : DesktopCheckAnswer(std::unexpected(updater.error()));
  } catch (const std::exception& e) {
    answer = std::unexpected(std::string("The update check failed: ") + e.what());
  }

  const std::string now = format_rfc3339_offset(s.clock->now());
  stamp_desktop_update_state_schema(state);
  state.last_checked_at = now;
  status.checked_at = now;
  const bool offers_nothing_new =
      answer && (!answer->has_value() || offers_undone_version(s, state, (*answer)->version));
  if (offers_nothing_new) {
    state.last_result = "current";
    state.last_known_latest.reset();
    status.phase = keeps_undone_notice ? "failed" : "idle";
    status.latest_version.reset();
    status.message = keeps_undone_notice ? kInstallFailedMessage : "";
    status.percent.reset();
    if (s.coordinator) s.coordinator->set_desktop_update_ready(false);
  } else if (answer) {
    const std::string version = (*answer)->version;
    state.last_result = "update-available";
    state.last_known_latest = version;
    status.phase = "ready";
    status.latest_version = version;
    status.message = kDesktopReadyMessage;
    status.dismissed = false;
    status.percent.reset();
    s.controller->end_undone_notice();
    if (s.coordinator) s.coordinator->set_desktop_update_ready(true);
    if (state.last_notified_version != version) {
      state.last_notified_version = version;
      if (s.notify) s.notify(new_tray_notification(std::string(kDesktopReadyTitle), std::string(kDesktopReadyBody)));
    }
    log_event(s, "ready", std::nullopt, version, kDesktopReadyDetail);
  } else {
    state.last_result = "failed";
    status.phase = "failed";
    status.message = answer.error().host_unreachable ? kDesktopCheckUnreachableMessage : kDesktopCheckFailedMessage;
    status.percent.reset();
    log_event(s, "failed", "desktop_update_check_failed", std::nullopt, answer.error().text);
  }
  save_desktop_update_state(s.app, state);
  publish(s, status);
  s.controller->end();
}

DesktopCheckLoopPass desktop_update_check_loop_pass(const DesktopUpdateServices& s, bool first_pass) {
  const auto& t = s.timing;
  if (!s.coordinator) return {t.loop_interval, false, false};
  if (s.controller->status().phase == "ready") return {t.loop_interval, false, false};
  PersistentDesktopUpdateState state = load_desktop_update_state(s.app);
  const bool resumes = first_pass && state.last_result == "update-available";
  bool skip = s.coordinator->core_updates_in_flight() > 0;
  if (!skip && !resumes && state.last_checked_at) {
    if (auto at = parse_rfc3339(*state.last_checked_at)) {
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(s.clock->now());
      // A time in the future (a clock jump, an edited file) counts as due, not as recent.
      skip = *at <= now && now - *at < t.recent_check;
    }
  }
  if (skip) {
    if (s.coordinator->core_updates_in_flight() > 0) return {t.core_update_retry, first_pass, false};
    return {t.loop_interval, false, false};
  }
  run_desktop_update_check(s, std::move(state));
  return {t.loop_interval, false, true};
}

void recheck_desktop_update(const DesktopUpdateServices& s) {
  run_desktop_update_check(s, load_desktop_update_state(s.app));
}

void reset_desktop_update_for_channel(const DesktopUpdateServices& s) {
  if (!s.coordinator) return;
  PersistentDesktopUpdateState state = load_desktop_update_state(s.app);
  s.coordinator->set_desktop_update_ready(false);
  state.last_result.reset();
  state.last_known_latest.reset();
  state.last_notified_version.reset();
  stamp_desktop_update_state_schema(state);
  save_desktop_update_state(s.app, state);
  if (s.controller) publish_desktop_update_status(*s.controller, s.sink, default_desktop_update_status(s.app.version));
  if (!s.workers) return;
  // A refused thread only loses this recheck; the background loop checks again later.
  (void)s.workers->start([services = DesktopUpdateServices(s)](std::stop_token stop) mutable {
    services.stop = stop;
    recheck_desktop_update(services);
  });
}

void desktop_update_check_loop(DesktopUpdateServices s, std::stop_token stop) {
  s.stop = stop;
  bool first_pass = true;
  while (!stop.stop_requested()) {
    const DesktopCheckLoopPass pass = desktop_update_check_loop_pass(s, first_pass);
    first_pass = pass.first_pass_after;
    if (!sleep_unless_stopped(pass.wait, stop)) return;
  }
}

namespace {

// A newer version that the last check remembered, when the running version is older.
std::optional<std::string> remembered_newer_version(const DesktopUpdateServices& s,
                                                    const PersistentDesktopUpdateState& state) {
  if (state.last_result != "update-available" || !state.last_known_latest) return std::nullopt;
  auto running = parse_app_version(s.app.version);
  auto latest = parse_app_version(*state.last_known_latest);
  if (!running || !latest || !is_newer_app_version(*latest, *running)) return std::nullopt;
  return state.last_known_latest;
}

}  // namespace

bool announce_desktop_update_ready(const DesktopUpdateServices& s, const std::function<void()>& restore_frontend) {
  if (!s.coordinator) return false;
  PersistentDesktopUpdateState state = load_desktop_update_state(s.app);
  DesktopUpdateStatus status = s.controller->status();
  if (status.phase != "ready") {
    if (auto latest = remembered_newer_version(s, state)) {
      s.coordinator->set_desktop_update_ready(true);
      status.phase = "ready";
      status.latest_version = latest;
      status.message = kDesktopReadyMessage;
      status.dismissed = false;
      publish(s, status);
    }
  }
  if (status.phase != "ready") {
    const bool was_checking = status.phase == "checking";
    run_desktop_update_check(s, std::move(state));
    status = s.controller->status();
    if (was_checking || status.phase == "checking") {
      // Another caller's check is under way: give it a moment to settle, and to let go of the
      // in-flight flag too (a check publishes "ready" just before), or the install is refused.
      const auto deadline = std::chrono::steady_clock::now() + s.timing.ready_wait;
      while ((status.phase != "ready" || s.controller->in_flight()) && std::chrono::steady_clock::now() < deadline) {
        if (!sleep_unless_stopped(s.timing.ready_poll, s.stop)) return false;
        status = s.controller->status();
      }
    }
    if (status.phase != "ready") return false;
  }
  if (!start_desktop_update_install(s)) return false;
  if (restore_frontend) restore_frontend();
  return true;
}

std::expected<void, std::string> start_desktop_update_install(const DesktopUpdateServices& s) {
  DesktopUpdateStatus status = s.controller->status();
  if (status.phase != "ready") return std::unexpected(std::string(kNoUpdateReady));
  if (s.coordinator && !s.coordinator->try_begin_desktop_install()) {
    status.message = kFinishingAnotherUpdate;
    publish(s, status);
    return std::unexpected(std::string(kFinishingAnotherUpdate));
  }
  if (!s.controller->try_begin()) {
    if (s.coordinator) s.coordinator->release_desktop_install_slot();
    return std::unexpected(std::string(kUpdateAlreadyInProgress));
  }
  std::expected<void, std::string> started = std::unexpected(std::string("no worker owner"));
  if (s.workers) started = s.workers->start([s](std::stop_token stop) { install_desktop_update(s, stop); });
  if (!started) {
    // The system would not give us a thread: hand back both flags and say so.
    s.controller->end();
    if (s.coordinator) s.coordinator->release_desktop_install_slot();
    return std::unexpected(std::string(kInstallThreadRefused));
  }
  return {};
}

namespace {

// The feed may have moved on since the check: should the version now in place not start, the
// version put back reads here which one it was.
void remember_installed_version(const DesktopUpdateServices& s, const std::string& version) {
  PersistentDesktopUpdateState state = load_desktop_update_state(s.app);
  if (state.last_result == "update-available" && state.last_known_latest == version) return;
  state.last_result = "update-available";
  state.last_known_latest = version;
  stamp_desktop_update_state_schema(state);
  save_desktop_update_state(s.app, state);
}

struct InstallProgress {
  std::atomic<std::uint64_t> downloaded_bytes{0};
  std::atomic<std::uint8_t> last_published_percent{0};
};

std::expected<InstalledUpdate, std::string> download_and_install(const DesktopUpdateServices& s,
                                                                 InstallProgress& progress, std::stop_token stop) {
  auto updater = build_desktop_updater(s);
  if (!updater) return std::unexpected(updater.error());
  auto offer = updater->check(stop);
  if (!offer) return std::unexpected(offer.error().text);
  // The feed may offer the undone version again by now: it is no more installed here than checked.
  if (!offer->has_value() || offers_undone_version(s, load_desktop_update_state(s.app), (*offer)->version)) {
    return std::unexpected(std::string(kUpdateNoLongerAvailable));
  }
  auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> announced) {
    const std::uint64_t total = progress.downloaded_bytes.fetch_add(chunk) + chunk;
    if (!announced || *announced == 0) return;
    const std::uint8_t percent = download_percent(total, *announced);
    if (progress.last_published_percent.exchange(percent) == percent) return;
    DesktopUpdateStatus current = s.controller->status();
    if (current.phase != "installing") return;
    current.percent = percent;
    publish(s, current);
  };
  auto file = updater->download(**offer, on_chunk, stop);
  if (!file) return std::unexpected(stop.stop_requested() ? std::string(kInstallStopped) : file.error());
  // The download lives on disk, never whole in memory, and goes once it is installed, refused or
  // stopped (a Quit that comes as it ends among them).
  struct Remove {
    std::filesystem::path path;
    std::filesystem::path fresh_dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (!fresh_dir.empty()) std::filesystem::remove(fresh_dir, ec);
    }
  } remove{file->path, file->fresh_dir};
  if (stop.stop_requested()) return std::unexpected(std::string(kInstallStopped));
  auto verified = updater->verify(*file, **offer, stop);
  if (stop.stop_requested()) return std::unexpected(std::string(kInstallStopped));
  if (!verified) return std::unexpected(verified.error());
  auto installed = updater->install(*file, stop);
  if (installed) installed->version = (*offer)->version;
  return installed;
}

}  // namespace

void install_desktop_update(const DesktopUpdateServices& s, std::stop_token stop) {
  DesktopUpdateStatus status = s.controller->status();
  status.phase = "installing";
  status.message = kInstallingMessage;
  status.percent = 0;
  publish(s, status);
  InstallProgress progress;

  std::expected<InstalledUpdate, std::string> installed = std::unexpected(std::string("The install did not finish."));
  try {
    installed = download_and_install(s, progress, stop);
  } catch (const std::exception& e) {
    installed = std::unexpected(std::string("The install failed: ") + e.what());
  }
  if (installed) {
    remember_installed_version(s, installed->version);
    log_event(s, "installed", std::nullopt, status.latest_version,
              installed->note.empty() ? std::string(kInstalledDetail) : std::string(kInstalledDetail) + " " + installed->note);
    s.controller->end();
    std::expected<void, std::string> restarted = std::unexpected(std::string("No restart is available."));
    if (s.restart) restarted = s.restart(*installed);
    if (restarted) return;
    // The new version could not be started: the previous directory goes back and this one runs on.
    auto rolled = roll_back_installed_update(*installed);
    installed = std::unexpected("The new version could not be started: " + restarted.error() +
                                (rolled ? "" : " " + rolled.error()));
    (void)s.controller->try_begin();
  }
  log_event(s, "failed", "desktop_update_install_failed", status.latest_version, installed.error());
  if (s.coordinator) s.coordinator->set_desktop_update_ready(false);
  DesktopUpdateStatus failed = status;
  failed.phase = "failed";
  failed.message = kInstallFailedMessage;
  failed.percent.reset();
  publish(s, failed);
  s.controller->end();
  if (s.report_failed_install) s.report_failed_install(status.latest_version);
  if (s.coordinator) s.coordinator->release_desktop_install_slot();
}

namespace {

std::mutex& restart_mutex() {
  static std::mutex m;
  return m;
}
std::optional<DesktopRestartPlan>& restart_slot() {
  static std::optional<DesktopRestartPlan> plan;
  return plan;
}

// The environment of the new process: this one's, without the variables of an update and those
// this process set for its display libraries (the new one sets its own), plus the previous folder
// when there is one. Built apart, because setenv while other threads (GLib's, WebKit's) read the
// environment is a race.
std::vector<std::string> restart_environment(const std::optional<std::string>& previous) {
  const std::string name = std::string(kPreviousInstallVariable) + "=";
  const std::string record = std::string(kStartRecordVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(name) && !entry.starts_with(record)) env.emplace_back(entry);
  }
  if (previous) env.push_back(name + *previous);
  return without_own_display_variables(std::move(env));
}

// Replaces the process; returns the errno when exec fails. The held start record (-1: none) is
// the one descriptor that reaches the new process.
int exec_with(const std::filesystem::path& exe, const std::optional<std::string>& previous, int start_record = -1) {
  std::string program = exe.string();
  std::vector<char*> argv{program.data(), nullptr};
  std::vector<std::string> env_text = restart_environment(previous);
  // Descriptors (the single-instance lock among them) must not reach the new process.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (auto handed = hand_over_start_record(start_record)) env_text.push_back(std::move(*handed));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), envp.data());
  return errno;
}

}  // namespace

void set_pending_desktop_restart(DesktopRestartPlan plan) {
  std::lock_guard lock(restart_mutex());
  restart_slot() = std::move(plan);
}

std::optional<DesktopRestartPlan> take_pending_desktop_restart() {
  std::lock_guard lock(restart_mutex());
  return std::exchange(restart_slot(), std::nullopt);
}

namespace {

bool pid_alive(pid_t pid) { return process_running(system_process_table(), pid); }

}  // namespace

void recover_desktop_update_at_start(const std::filesystem::path& install_dir, const std::filesystem::path& work_dir) {
  (void)recover_interrupted_swap(install_dir, system_folder_renames());
  // No install of this process runs yet: every owner but a live other process has abandoned its folder.
  const auto self = read_process_identity(::getpid());
  (void)remove_abandoned_update_folders(install_dir, [&self](const ProcessIdentity& owner) {
    const bool is_self = self && owner.pid == self->pid && owner.boot_id == self->boot_id &&
                         owner.start_ticks == self->start_ticks;
    return !is_self && process_identity_alive(owner);
  });
  // The same holds for a download: this process has none yet, so its pid's file is a leftover too.
  const pid_t own = ::getpid();
  (void)remove_abandoned_downloads(work_dir, 0, [own](pid_t pid) { return pid != own && pid_alive(pid); });
}

void finish_desktop_update_after_start(const AppHandle& app, const std::filesystem::path& install_dir,
                                       const std::optional<std::string>& previous_variable) {
  std::string kept;
  (void)complete_pending_desktop_update(previous_variable, install_dir, &kept);
  if (!kept.empty()) log_kept_folder(app, kept);
  const ProcessTable& table = system_process_table();
  const FolderCleanup cleanup = remove_stale_update_folders(install_dir, static_cast<pid_t>(table.own_pid()), pid_alive);
  for (const auto& why : cleanup.kept) log_kept_folder(app, why);
}

void log_undone_desktop_update(const AppHandle& app, const std::string& reason) {
  DiagnosticEvent event;
  event.event = "desktop_self_update";
  event.outcome = "failed";
  event.code = "desktop_update_install_failed";
  event.detail = std::string(kInstallFailedMessage) + " The update was undone: " + reason;
  append_diagnostic_event(app, event);
  // The version that was installed is the one that failed: it is not offered again, and the
  // update the last check found is no longer waiting.
  PersistentDesktopUpdateState state = load_desktop_update_state(app);
  if (state.last_result != "update-available" || !state.last_known_latest) return;
  state.last_failed_version = state.last_known_latest;
  state.last_result = "failed";
  stamp_desktop_update_state_schema(state);
  save_desktop_update_state(app, state);
}

void publish_undone_desktop_update(const DesktopUpdateServices& s) {
  if (!s.controller) return;
  DesktopUpdateStatus failed = s.controller->status();
  failed.phase = "failed";
  failed.message = kInstallFailedMessage;
  failed.percent.reset();
  s.controller->raise_undone_notice();
  publish(s, failed);
}

std::string exec_desktop_restart(const DesktopRestartPlan& plan) {
  // The new version's first start is watched by its front through the record the install holds
  // (support/start_watch.h), handed over with the exec.
  const int error = exec_with(plan.installed.executable, plan.installed.previous_dir.string(),
                              plan.installed.start_record->get());
  std::string text = "The new version could not be started: " + std::string(std::strerror(error));
  if (auto rolled = roll_back_installed_update(plan.installed); !rolled) return text + " " + rolled.error();
  const int again = exec_with(plan.installed.executable, std::nullopt);
  return text + "; the previous version could not be started either: " + std::strerror(again);
}

void abandon_into_pending_restart(int code) {
  if (auto plan = take_pending_desktop_restart()) {
    std::fprintf(stderr, "%s\n", exec_desktop_restart(*plan).c_str());
    ::_exit(1);
  }
  ::_exit(code);
}

}  // namespace tavik
