// Reaching the session bus with a bounded backoff. Under load the first connection attempt can
// fail (or a library can race its own attempt, see tray.cpp); the tray and the notifier then try
// again after 250 ms, doubling up to 8 s, for a bounded number of attempts, and log each failure
// on standard error so a user reading the log sees why no item or notice appeared.
// Thread-safe; the connection itself is GLib's shared one, so every later user gets it ready.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/gtk/gobject_ptr.h"

namespace tavik::gtk {

struct BusBackoff {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds cap{8000};
  int attempts = 10;  // about 40 s in all, then the caller stops asking
};

class SessionBusRetry {
 public:
  explicit SessionBusRetry(std::string who, BusBackoff backoff = {}) : who_(std::move(who)), backoff_(backoff) {}

  // Blocking: the connection, or absent when it failed now or the next attempt is not due yet.
  // Off the main thread only.
  GObjectPtr<GDBusConnection> get_sync();
  // Records a failed attempt: logs it and answers the wait before the next one, or absent when
  // the attempts are used up.
  std::optional<std::chrono::milliseconds> failed(const std::string& reason);
  void succeeded();

 private:
  std::mutex mutex_;
  std::string who_;
  BusBackoff backoff_;
  int failures_ = 0;
  std::chrono::steady_clock::time_point next_at_{};
};

}  // namespace tavik::gtk
