/*
 * Checks how UpdateCoordinator keeps Core updates and a Desktop install apart: a begun update
 * blocks the install until its count is given back, by hand or by a CoreUpdateCoordinatorSlot, and
 * an install that holds its slot turns updates away.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core_update/coordinator.h"

namespace tavik {
namespace {

using enum CoreUpdateAdmission;
using enum CoreUpdateRunMode;

TEST(UpdateCoordinator, StartsClear) {
  UpdateCoordinator c;
  EXPECT_EQ(c.core_updates_in_flight(), 0u);
  EXPECT_FALSE(c.desktop_install_in_flight());
  EXPECT_FALSE(c.desktop_update_ready());
}

TEST(UpdateCoordinator, CoreUpdateGateByModeAndFlags) {
  struct Case {
    bool ready;
    bool installing;
    CoreUpdateRunMode mode;
    CoreUpdateAdmission answer;
  };
  // A ready Desktop update holds back automatic runs alone. A running install stops both modes,
  // but a forced run gets a refusal it can report instead of a silent skip, even when both flags
  // are set.
  const Case cases[] = {
      {false, false, Automatic, Admitted}, {false, false, Forced, Admitted},
      {true, false, Automatic, Skipped},   {true, false, Forced, Admitted},
      {false, true, Automatic, Skipped},   {false, true, Forced, RefusedInstall},
      {true, true, Forced, RefusedInstall},
  };
  for (const auto& k : cases) {
    UpdateCoordinator c;
    c.set_desktop_update_ready(k.ready);
    if (k.installing) { ASSERT_TRUE(c.try_begin_desktop_install()); }
    EXPECT_EQ(c.begin_core_update(k.mode), k.answer) << k.ready << k.installing;
    EXPECT_EQ(c.core_updates_in_flight(), k.answer == Admitted ? 1u : 0u);
  }
  EXPECT_STREQ(kDesktopInstallBlocksCoreUpdate,
               "A Desktop app update is installing, so the Core update cannot start yet.");
}

TEST(UpdateCoordinator, InstallRefusedWhileCoreUpdatesRunAndCountsNeverGoNegative) {
  UpdateCoordinator c;
  ASSERT_EQ(c.begin_core_update(Forced), Admitted);
  ASSERT_EQ(c.begin_core_update(Automatic), Admitted);
  EXPECT_FALSE(c.try_begin_desktop_install());
  c.end_core_update();
  EXPECT_FALSE(c.try_begin_desktop_install());
  c.end_core_update();
  // One end more than was begun. The count is unsigned, so without a floor at zero it would wrap
  // round and block the install below.
  c.end_core_update();
  EXPECT_EQ(c.core_updates_in_flight(), 0u);
  EXPECT_TRUE(c.try_begin_desktop_install());
  EXPECT_FALSE(c.try_begin_desktop_install());
  c.release_desktop_install_slot();
  EXPECT_TRUE(c.try_begin_desktop_install());
}

TEST(UpdateCoordinator, SlotGivesTheCountBackOnce) {
  auto c = std::make_shared<UpdateCoordinator>();
  ASSERT_EQ(c->begin_core_update(Forced), Admitted);
  ASSERT_EQ(c->begin_core_update(Forced), Admitted);
  {
    // A slot takes over a count that begin_core_update has already raised; it adds none itself.
    // That is why two remain in flight with three slot objects alive, and why the move changes
    // nothing.
    CoreUpdateCoordinatorSlot a(c);
    CoreUpdateCoordinatorSlot b(c);
    CoreUpdateCoordinatorSlot moved = std::move(a);
    EXPECT_EQ(c->core_updates_in_flight(), 2u);
  }
  EXPECT_EQ(c->core_updates_in_flight(), 0u);
  CoreUpdateCoordinatorSlot none;  // no coordinator: nothing to give back
}

}  // namespace
}  // namespace tavik
