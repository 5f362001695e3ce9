// Native notifications: whether a notification server answers, and one notice shown with an
// optional default action. The backend keeps each shown notice alive until it is closed or
// expires, so a click is not lost, and reports the user's answer once through on_response.
// Callable from any thread; the backend does its library calls on a thread of its own, never the
// main thread, and callers wait for it with a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavik {

enum class NotificationPermission { Granted, Denied, NotRequested, Unknown, Unavailable };

struct NativeNotice {
  std::string id;  // the caller's identifier, handed back in on_response
  std::string title;
  std::string body;
  bool default_action = false;  // a click on the notice is reported (when the server offers actions)
  // The user clicked the notice (true) or it was closed otherwise (false); called at most once,
  // on the main thread.
  std::function<void(const std::string& id, bool clicked)> on_response;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Granted when a notification server answers in time, Unknown when it does not, Unavailable
  // without a bus or a server.
  virtual NotificationPermission permission() = 0;
  virtual NotificationPermission request_permission() = 0;
  // Success once the server has taken the notice.
  virtual PlatformResult<> show(const NativeNotice& notice) = 0;
  // Withdraws a shown notice; nothing when it is gone already.
  virtual void withdraw(const std::string& id) = 0;
  // `listener` runs on the main thread each time a notification server takes over (one that
  // starts after the application, or another after the last one went): what no server took can
  // be shown now, and availability is worth reading again. A backend without servers never calls it.
  virtual void watch_server(std::function<void()> listener) { (void)listener; }
  // The application is quitting: every wait in flight ends now without an answer, and later
  // calls answer at once (unknown, not confirmed).
  virtual void close() {}
};

}  // namespace tavik
