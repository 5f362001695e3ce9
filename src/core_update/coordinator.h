// The UpdateCoordinator: keeps a Desktop install and Core updates from running at the same time
// and remembers that a Desktop update is ready. One per application, shared by every thread; its
// mutex is held only for the short reads and writes below, never across an update.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tavik {

inline constexpr const char* kDesktopInstallBlocksCoreUpdate =
    "A Desktop app update is installing, so the Core update cannot start yet.";

enum class CoreUpdateRunMode : std::uint8_t { Automatic, Forced };

// How the Core update run passes the coordinator gate.
enum class CoreUpdateAdmission : std::uint8_t {
  Admitted,        // the count was raised; the run must call end_core_update on every way out
  Skipped,         // an automatic run does nothing (a Desktop update is ready or installing)
  RefusedInstall,  // a forced run fails with kDesktopInstallBlocksCoreUpdate
};

class UpdateCoordinator {
 public:
  unsigned core_updates_in_flight() const;
  bool desktop_install_in_flight() const;
  bool desktop_update_ready() const;

  // The Core update run's gate: an automatic run is skipped while a Desktop update is ready or
  // installing; a forced run ignores readiness but is refused while an install runs.
  CoreUpdateAdmission begin_core_update(CoreUpdateRunMode mode);
  // Never below zero.
  void end_core_update();

  // Takes the install slot only when no Core update runs and no install holds it.
  bool try_begin_desktop_install();
  void release_desktop_install_slot();

  void set_desktop_update_ready(bool ready);

 private:
  mutable std::mutex mutex_;
  unsigned core_updates_in_flight_ = 0;
  bool desktop_install_in_flight_ = false;
  bool desktop_update_ready_ = false;
};

// Gives the Core update count back when it goes out of scope; holds nothing when the coordinator is absent.
class CoreUpdateCoordinatorSlot {
 public:
  CoreUpdateCoordinatorSlot() = default;
  explicit CoreUpdateCoordinatorSlot(std::shared_ptr<UpdateCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  CoreUpdateCoordinatorSlot(CoreUpdateCoordinatorSlot&& other) noexcept = default;
  CoreUpdateCoordinatorSlot& operator=(CoreUpdateCoordinatorSlot&& other) noexcept;
  CoreUpdateCoordinatorSlot(const CoreUpdateCoordinatorSlot&) = delete;
  CoreUpdateCoordinatorSlot& operator=(const CoreUpdateCoordinatorSlot&) = delete;
  ~CoreUpdateCoordinatorSlot() { release(); }
  void release();

 private:
  std::shared_ptr<UpdateCoordinator> coordinator_;
};

}  // namespace tavik
