/*
 * Weighs Core updates against a Desktop install with one counter and two flags, all guarded by one
 * mutex. begin_core_update and try_begin_desktop_install test and claim under a single lock, so
 * two threads cannot both pass on the same old state. Several Core updates may be counted at once,
 * and an install must wait until each has ended.
 */
#include "core_update/coordinator.h"

namespace tavik {

unsigned UpdateCoordinator::core_updates_in_flight() const {
  std::lock_guard lock(mutex_);
  return core_updates_in_flight_;
}

bool UpdateCoordinator::desktop_install_in_flight() const {
  std::lock_guard lock(mutex_);
  return desktop_install_in_flight_;
}

bool UpdateCoordinator::desktop_update_ready() const {
  std::lock_guard lock(mutex_);
  return desktop_update_ready_;
}

CoreUpdateAdmission UpdateCoordinator::begin_core_update(CoreUpdateRunMode mode) {
  std::lock_guard lock(mutex_);
  if (mode == CoreUpdateRunMode::Automatic && desktop_update_ready_) return CoreUpdateAdmission::Skipped;
  if (desktop_install_in_flight_) {
    return mode == CoreUpdateRunMode::Automatic ? CoreUpdateAdmission::Skipped
                                                : CoreUpdateAdmission::RefusedInstall;
  }
  ++core_updates_in_flight_;
  return CoreUpdateAdmission::Admitted;
}

void UpdateCoordinator::end_core_update() {
  std::lock_guard lock(mutex_);
  if (core_updates_in_flight_ > 0) --core_updates_in_flight_;
}

bool UpdateCoordinator::try_begin_desktop_install() {
  std::lock_guard lock(mutex_);
  if (core_updates_in_flight_ > 0 || desktop_install_in_flight_) return false;
  desktop_install_in_flight_ = true;
  return true;
}

void UpdateCoordinator::release_desktop_install_slot() {
  std::lock_guard lock(mutex_);
  desktop_install_in_flight_ = false;
}

void UpdateCoordinator::set_desktop_update_ready(bool ready) {
  std::lock_guard lock(mutex_);
  desktop_update_ready_ = ready;
}

CoreUpdateCoordinatorSlot& CoreUpdateCoordinatorSlot::operator=(CoreUpdateCoordinatorSlot&& other) noexcept {
  // Without this test a self-move would give the count back and drop the coordinator.
  if (this != &other) {
    release();
    coordinator_ = std::move(other.coordinator_);
  }
  return *this;
}

void CoreUpdateCoordinatorSlot::release() {
  if (coordinator_) coordinator_->end_core_update();
  // Dropping the pointer makes a second call do nothing, so the destructor after an explicit
  // release does not lower the count twice.
  coordinator_.reset();
}

}  // namespace tavik
