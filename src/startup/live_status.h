// The Core's live status on top of the warmup's bootstrap: "desktop status --json" (8 s), its
// answer kept per bootstrap identity and reused for one second, and, when a read fails for any
// reason, the last known state marked unavailable. The reader's mutex is held across the Core
// command, so at most one status command runs at a time; callers block for up to the timeout.
// Never fails, never logs, never touches the warmup.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app_handle.h"
#include "core/contract.h"
#include "startup/warmup.h"

namespace tavik {

// The bootstrap that a stored status answer belongs to.
struct StatusIdentity {
  std::string core_version;
  std::optional<std::string> observed_at;
  std::optional<std::string> session_url;
  bool operator==(const StatusIdentity&) const = default;
};

StatusIdentity status_identity_of(const CoreBootstrap& bootstrap);

class CoreStatusReader {
 public:
  CoreStatusReader() = default;
  CoreStatusReader(const CoreStatusReader&) = delete;
  CoreStatusReader& operator=(const CoreStatusReader&) = delete;

 private:
  friend std::optional<CoreBootstrap> peek_cached_core_status(CoreStatusReader&);
  friend CoreBootstrap read_current_core_status(CoreStatusReader&, const CoreBootstrap&, const AppHandle&,
                                                const StartupServices&);
  std::mutex mutex_;
  std::optional<StatusIdentity> status_identity_;
  std::optional<CoreBootstrap> last_status_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
};

// The cached live status when the reader's lock is free at once (never waits behind a refresh).
std::optional<CoreBootstrap> peek_cached_core_status(CoreStatusReader& reader);

CoreBootstrap read_current_core_status(CoreStatusReader& reader, const CoreBootstrap& base, const AppHandle& app,
                                       const StartupServices& services = default_startup_services());

// The last known state with everything live marked unavailable (the failed-read answer).
CoreBootstrap unavailable_status_copy(CoreBootstrap last);

}  // namespace tavik
