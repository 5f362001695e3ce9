#include "platform/gtk/session_bus.h"

#include <algorithm>
#include <cstdio>

namespace tavik::gtk {

GObjectPtr<GDBusConnection> SessionBusRetry::get_sync() {
  {
    std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() < next_at_) return {};
  }
  GError* raw = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) {
    (void)failed(error ? error.get()->message : "no session bus address");
    return {};
  }
  succeeded();
  return bus;
}

std::chrono::milliseconds SessionBusRetry::failed(const std::string& reason) {
  std::lock_guard lock(mutex_);
  ++failures_;
  const auto wait = bus_retry_wait(backoff_, failures_);
  next_at_ = std::chrono::steady_clock::now() + wait;
  const bool slow = bus_retry_slowed(backoff_, failures_);
  // Past the quick attempts a bus that is not there is the usual state (a session without one):
  // said once, not at every try.
  if (!slow || failures_ == std::max(backoff_.quick_attempts, 1)) {
    std::fprintf(stderr,
                 "QEN Tavik Desktop: %s could not connect to the session bus (%s); trying again in %lld ms%s.\n",
                 who_.c_str(), reason.c_str(), static_cast<long long>(wait.count()), slow ? ", then less often" : "");
  }
  return wait;
}

void SessionBusRetry::succeeded() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
  next_at_ = {};
}

}  // namespace tavik::gtk
