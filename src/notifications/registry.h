// The notices this process delivered, by identifier, each for 300 s: at most 16 live at a time,
// and each notice's action run at most once, only for a click, and never after its expiry. One
// registry per process (notification_registry()); tests make their own with an injected clock and
// identifier source. The mutex guards map operations only: no action runs while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavik {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kNotificationLifetime{300};
inline constexpr std::size_t kLiveNotificationLimit = 16;
inline constexpr const char* kNotificationsBusy = "Notification actions are busy. Open the inbox from the tray.";

struct NotificationActivation {
  MonotonicTime expires_at;
  std::function<void()> action;
  std::atomic<bool> fired{false};
};

// Runs the action when `now` is before its expiry and it has not run yet.
void run_notification_activation(NotificationActivation& activation, MonotonicTime now);

struct PendingNotification {
  std::shared_ptr<NotificationActivation> activation;
  MonotonicTime expires_at;
};

class NotificationRegistry {
 public:
  struct Seams {
    std::function<MonotonicTime()> now;
    std::function<std::string()> new_id;
  };
  NotificationRegistry();
  explicit NotificationRegistry(Seams seams);

  // A new entry for a notice (with its action, if any): its identifier, or the busy text.
  std::expected<std::string, std::string> add(std::function<void()> action);
  // Drops an entry (a delivery that was not confirmed).
  void forget(const std::string& id);
  // Whether an entry is live (not expired).
  bool live(const std::string& id);
  // The user answered notice `id`: the entry goes; a click runs its activation once, afterwards.
  void respond(const std::string& id, bool clicked);
  std::size_t size();

 private:
  void prune_locked(MonotonicTime now);
  Seams seams_;
  std::mutex mutex_;
  std::map<std::string, PendingNotification> entries_;
};

// The process's registry, created at first use and kept to the end.
std::shared_ptr<NotificationRegistry> notification_registry();

// A random (version 4) UUID in lower-case hyphenated text.
std::string random_uuid_v4();

}  // namespace tavik
