#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "notifications/notify.h"
#include "notifications/registry.h"
#include "records/preferences.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace tavik {
namespace {

struct Clocked {
  MonotonicTime now{};
  int next = 0;
  std::vector<std::string> fixed_ids;  // handed out first, in order
  NotificationRegistry registry{NotificationRegistry::Seams{
      [this] { return now; },
      [this] {
        if (!fixed_ids.empty()) {
          auto id = fixed_ids.front();
          fixed_ids.erase(fixed_ids.begin());
          return id;
        }
        return "id-" + std::to_string(next++);
      }}};
};

TEST(NotificationRegistry, SixteenLiveEntriesThenBusyUntilTheyExpire) {
  Clocked c;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c.registry.add({})) << i;
  auto seventeenth = c.registry.add({});
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), kNotificationsBusy);
  c.now += std::chrono::seconds(299);
  EXPECT_FALSE(c.registry.add({}));
  c.now += std::chrono::seconds(1);  // exactly 300 s: expired
  EXPECT_TRUE(c.registry.add({}));
  EXPECT_EQ(c.registry.size(), 1u);
}

TEST(NotificationRegistry, ADuplicateIdentifierIsBusy) {
  Clocked c;
  c.fixed_ids = {"same", "same"};
  ASSERT_TRUE(c.registry.add({}));
  EXPECT_FALSE(c.registry.add({}));
}

TEST(NotificationRegistry, ActionRunsOnceForAClickBeforeExpiry) {
  struct Case {
    const char* name;
    std::vector<bool> answers;  // clicked?
    std::chrono::seconds delay;
    int runs;
  };
  for (const auto& k : std::vector<Case>{{"click", {true}, std::chrono::seconds(0), 1},
                                         {"two clicks", {true, true}, std::chrono::seconds(0), 1},
                                         {"dismissed then clicked", {false, true}, std::chrono::seconds(0), 0},
                                         {"click after 301 s", {true}, std::chrono::seconds(301), 0},
                                         {"click at 299 s", {true}, std::chrono::seconds(299), 1}}) {
    SCOPED_TRACE(k.name);
    Clocked c;
    int runs = 0;
    auto id = c.registry.add([&runs] { ++runs; });
    ASSERT_TRUE(id);
    c.now += k.delay;
    for (bool clicked : k.answers) c.registry.respond(*id, clicked);
    EXPECT_EQ(runs, k.runs);
    EXPECT_FALSE(c.registry.live(*id));
  }
}

TEST(NotificationRegistry, IdentifiersAreVersionFourUuids) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = random_uuid_v4(), b = random_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

struct Delivery {
  fake::FakePlatform platform;
  std::shared_ptr<NotificationRegistry> registry = std::make_shared<NotificationRegistry>();
  NotificationServices services() {
    return NotificationServices{&platform.notifier_, &platform.main_, registry};
  }
};

TEST(NativeNotification, DeliveryOutcomes) {
  {
    Delivery d;
    d.platform.notifier_.permission_ = NotificationPermission::Unavailable;
    auto r = deliver_native_notification(d.services(), "t", "b", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotificationsUnavailable);
  }
  {
    Delivery d;
    d.platform.notifier_.permission_ = NotificationPermission::Denied;
    auto r = deliver_native_notification(d.services(), "t", "b", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotificationPermissionMissing);
  }
  {
    Delivery d;
    d.platform.notifier_.permission_ = NotificationPermission::Granted;
    d.platform.notifier_.fail_show = true;
    auto r = deliver_native_notification(d.services(), "t", "b", [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotificationNotConfirmed);
    EXPECT_EQ(d.registry->size(), 0u);
    EXPECT_EQ(d.platform.notifier_.withdrawn.size(), 1u);
  }
  {
    Delivery d;
    d.platform.notifier_.permission_ = NotificationPermission::Granted;
    int runs = 0;
    ASSERT_TRUE(deliver_native_notification(d.services(), "t", "b", [&runs] { ++runs; }));
    ASSERT_TRUE(deliver_native_notification(d.services(), "plain", "b", {}));
    ASSERT_EQ(d.platform.notifier_.notices.size(), 2u);
    EXPECT_TRUE(d.platform.notifier_.notices[0].default_action);
    EXPECT_FALSE(d.platform.notifier_.notices[1].default_action);
    EXPECT_EQ(d.registry->size(), 2u);  // a notice without an action is registered too
    auto& first = d.platform.notifier_.notices[0];
    first.on_response(first.id, true);
    first.on_response(first.id, true);
    EXPECT_EQ(runs, 1);
  }
}

// A tray notice goes out from the blocking pool; a click on an inbox notice queues the registered
// inbox action on the main thread, once. With notifications off nothing reaches the notifier.
TEST(TrayNotice, DeliveredFromThePoolAndAClickOpensTheInboxOnce) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    tavik::testing::TempDir home;
    fake::FakePlatform platform;
    platform.notifier_.permission_ = NotificationPermission::Granted;
    DesktopApp app;
    app.handle.data_dir = home.path();
    app.platform = &platform;
    DesktopPreferences preferences = default_desktop_preferences();
    preferences.notifications = enabled;
    ASSERT_TRUE(write_preferences_file(app.handle, preferences));
    std::atomic<int> opened{0};
    std::atomic<bool> on_main{false};
    app.services.notification_inbox = std::make_shared<NotificationInboxAction>(NotificationInboxAction{[&] {
      on_main = platform.main_.is_main_thread();
      ++opened;
    }});
    TrayNotification notice = new_tray_notification("QEN Tavik needs a decision", "waiting");
    notice.opens_inbox = true;
    post_tray_notification(app, notice);
    platform.blocking_pool().shutdown();  // runs what was queued
    std::lock_guard lock(platform.notifier_.mutex_);
    if (!enabled) {
      EXPECT_TRUE(platform.notifier_.notices.empty());
      continue;
    }
    ASSERT_EQ(platform.notifier_.notices.size(), 1u);
    auto& shown = platform.notifier_.notices[0];
    EXPECT_EQ(shown.title, "QEN Tavik needs a decision");
    EXPECT_TRUE(shown.default_action);
    shown.on_response(shown.id, true);
    shown.on_response(shown.id, true);
    platform.main_.drain();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_TRUE(on_main.load());
  }
}

TEST(NotificationCommands, SettingsProgramsByAbsolutePath) {
  auto programs = notification_settings_programs();
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0].path, "/usr/bin/gnome-control-center");
  EXPECT_EQ(programs[1].path, "/usr/bin/systemsettings");

  std::vector<std::string> started;
  auto starter = [&started](const SettingsProgram& p) {
    started.push_back(p.path);
    return true;
  };
  auto none = open_notification_settings_task({{"/nonexistent/a", {}}, {"/nonexistent/b", {}}}, starter);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "Open your computer's notification settings and select QEN Tavik.");
  EXPECT_TRUE(started.empty());
  auto found = open_notification_settings_task({{"/nonexistent/a", {}}, {"/bin/sh", {}}}, starter);
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(started, std::vector<std::string>{"/bin/sh"});
}

}  // namespace
}  // namespace tavik
