/*
 * Exercises notifications from the registry of click actions, through delivery of a single notice,
 * to tray notices posted by a whole app, plus the lookup of the desktop's settings program.
 * Delivery registers an entry under an identifier and hands the notice to the notifier; a response
 * with that identifier runs the action and uses the entry up. The platform is a fake, so a test
 * plays the user by calling on_response itself. Tray posts run on the blocking pool and tray
 * clicks are queued for the main thread, so those tests shut the pool down and drain the main
 * thread before counting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "notifications/notify.h"
#include "notifications/registry.h"
#include "records/preferences.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "unit/core_update/managed_diagnostic_lines.h"

namespace tavik {
namespace {

// A registry whose clock and identifiers the test controls. Both seams capture this, so a Clocked
// has to stay at the address where it was built. Time stands still until a test adds to now.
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
        // Fixed identifiers do not advance next, so numbering starts at id-0 once they have run
        // out.
        return "id-" + std::to_string(next++);
      }}};
};

TEST(NotificationRegistry, SixteenLiveEntriesThenBusyUntilTheyExpire) {
  Clocked c;
  // The clock does not move in this loop, so all sixteen entries have the same age and later
  // expire at the same moment.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c.registry.add({})) << i;
  auto seventeenth = c.registry.add({});
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), kNotificationsBusy);
  // One second short of the limit the entries still fill the registry, so a further add is
  // refused.
  c.now += std::chrono::seconds(299);
  EXPECT_FALSE(c.registry.add({}));
  c.now += std::chrono::seconds(1);  // exactly 300 s: expired
  EXPECT_TRUE(c.registry.add({}));
  // Adding the new entry cleared out all sixteen expired ones; had they merely stopped counting as
  // live, the size would be 17.
  EXPECT_EQ(c.registry.size(), 1u);
}

TEST(NotificationRegistry, ADuplicateIdentifierIsBusy) {
  Clocked c;
  // Both adds draw the same identifier while the first entry is live. Accepting the second would
  // leave one identifier standing for two actions.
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
  // An entry is used up by its first answer, whichever it is: "dismissed then clicked" gives 0
  // runs because the dismissal already took the entry. The delays of 299 s and 301 s lie on either
  // side of the 300 s lifetime.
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
    // The whole delay passes before the first answer, so every answer of a case arrives at the
    // same age.
    c.now += k.delay;
    for (bool clicked : k.answers) c.registry.respond(*id, clicked);
    EXPECT_EQ(runs, k.runs);
    // Holds in all five cases, since the entry has been either answered or outlived.
    EXPECT_FALSE(c.registry.live(*id));
  }
}

TEST(NotificationRegistry, IdentifiersAreVersionFourUuids) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, which
  // are the hex digits whose top two bits are 10, the variant of standard UUIDs.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = random_uuid_v4(), b = random_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

// The services hold plain pointers into platform, so the Delivery must outlive whatever uses them.
// The registry is shared and can be inspected after a delivery.
struct Delivery {
  fake::FakePlatform platform;
  std::shared_ptr<NotificationRegistry> registry = std::make_shared<NotificationRegistry>();
  NotificationServices services() {
    return NotificationServices{&platform.notifier_, &platform.main_, registry};
  }
};

TEST(NativeNotification, DeliveryOutcomes) {
  {
    // Each block builds its own Delivery, so permissions, notices and registered entries do not
    // leak from one outcome into the next.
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
    // Permission is granted here, so the delivery gets as far as showing the notice and fails
    // there.
    d.platform.notifier_.fail_show = true;
    auto r = deliver_native_notification(d.services(), "t", "b", [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotificationNotConfirmed);
    // A failed show must leave nothing behind: no entry waits for a click, and the notice is
    // withdrawn from the notifier.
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
    // The notice is made clickable according to whether an action was passed, as the two
    // deliveries show.
    EXPECT_TRUE(d.platform.notifier_.notices[0].default_action);
    EXPECT_FALSE(d.platform.notifier_.notices[1].default_action);
    EXPECT_EQ(d.registry->size(), 2u);  // a notice without an action is registered too
    auto& first = d.platform.notifier_.notices[0];
    first.on_response(first.id, true);
    // The second response carries an identifier whose entry is already used up, so it runs
    // nothing.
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
    // The switch reaches the posting code through the preferences file in the data directory, so
    // the file has to be written before the notice is posted.
    ASSERT_TRUE(write_preferences_file(app.handle, preferences));
    std::atomic<int> opened{0};
    std::atomic<bool> on_main{false};
    // The thread is noted inside the action itself, because the click is played from the test's
    // thread and the action must have moved to the main one.
    app.services.notification_inbox = std::make_shared<NotificationInboxAction>(NotificationInboxAction{[&] {
      on_main = platform.main_.is_main_thread();
      ++opened;
    }});
    TrayNotification notice = new_tray_notification("QEN Tavik needs a decision", "waiting");
    notice.opens_inbox = true;
    post_tray_notification(app, notice);
    // Without this wait the checks below could look at the notifier before the pool had delivered
    // anything, and the disabled case would pass for the wrong reason.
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
    // A click only queues the action, so the count is meaningful once the main thread has worked
    // through its queue.
    platform.main_.drain();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_TRUE(on_main.load());
  }
}

// A tray app with notifications on over the fake platform; a click's two actions count their runs.
struct NoticeApp {
  tavik::testing::TempDir home;
  fake::FakePlatform platform;
  DesktopApp app;
  std::atomic<int> inbox{0}, window{0};
  // Both actions capture this, so a NoticeApp must stay in place while clicks can still arrive.
  // The first action opens the inbox, the second brings the window forward.
  NoticeApp() {
    app.handle.data_dir = home.path();
    app.platform = &platform;
    EXPECT_TRUE(write_preferences_file(app.handle, default_desktop_preferences()));
    app.services.notification_inbox =
        std::make_shared<NotificationInboxAction>(NotificationInboxAction{[this] { ++inbox; }, [this] { ++window; }});
    // One failure log serves every deliver() call of a test; it is what remembers which kinds of
    // failure were already written.
    app.services.notice_failures = std::make_shared<NoticeFailureLog>();
  }
  static TrayNotification notice(bool opens_inbox) {
    TrayNotification n = new_tray_notification("QEN Tavik needs attention", "Open QEN Tavik to inspect local protection.");
    n.opens_inbox = opens_inbox;
    return n;
  }
  // Delivers one notice as the blocking worker does; true when a later post may still show it.
  bool deliver() {
    // Called directly on the test's thread rather than through the pool, so the result is at hand
    // as soon as the call returns.
    auto delivered = deliver_tray_notice(app.handle, notification_services(app), app.services.notice_failures.get(),
                                         notice(false), {});
    // False has two meanings: the notice was shown, or it failed in a way that another post would
    // not change, such as a denied permission.
    return !delivered && worth_posting_again(delivered.error());
  }
  std::vector<std::string> logged_codes() {
    std::vector<std::string> codes;
    // Lines of other events are passed over, and the codes keep the order in which they were
    // logged. A missing field reads as empty text.
    for (const auto& line : tavik::testing::diagnostic_lines(home.path())) {
      if (line.value("event", "") == "native_notification") codes.push_back(line.value("code", ""));
    }
    return codes;
  }
};

// Any notice answers a click: an inbox notice opens the inbox, any other brings the window
// forward as it is.
TEST(TrayNotice, EveryNoticeAnswersAClick) {
  for (const bool opens_inbox : {true, false}) {
    SCOPED_TRACE(opens_inbox);
    NoticeApp n;
    n.platform.notifier_.permission_ = NotificationPermission::Granted;
    std::atomic<bool> unheard{false};
    post_tray_notification(n.app, NoticeApp::notice(opens_inbox), [&] { unheard = true; });
    n.platform.blocking_pool().shutdown();  // runs what was queued
    // The callback reports a notice that was not shown, so it must stay silent here. It is checked
    // after the pool has finished, when a late call is no longer possible.
    EXPECT_FALSE(unheard.load());
    std::lock_guard lock(n.platform.notifier_.mutex_);
    ASSERT_EQ(n.platform.notifier_.notices.size(), 1u);
    auto& shown = n.platform.notifier_.notices[0];
    EXPECT_TRUE(shown.default_action);
    shown.on_response(shown.id, true);
    n.platform.main_.drain();
    // Exactly one of the two actions runs: with opens_inbox true the counts are inbox 1 and window
    // 0, otherwise the reverse.
    EXPECT_EQ(n.inbox.load(), opens_inbox ? 1 : 0);
    EXPECT_EQ(n.window.load(), opens_inbox ? 0 : 1);
  }
}

// A tray notice that was not shown is logged once per kind of failure, not at each try; one that
// no server took, and one the server never confirmed, are reported unheard (a later post may show
// them), one the user's permission keeps back is not. A notice shown again starts the count anew.
TEST(TrayNotice, FailuresAreLoggedOncePerKind) {
  NoticeApp n;
  struct Try {
    NotificationPermission permission;
    bool fail_show;
    bool unheard;
  };
  using enum NotificationPermission;
  // Six tries give four log lines, because the second Unavailable and the second failed show
  // repeat a kind already logged. The result of deliver() does not depend on that: a repeated
  // failure is still reported as worth another post.
  for (const Try& t : {Try{Unavailable, false, true}, Try{Unavailable, false, true}, Try{Unknown, false, true},
                       Try{Granted, true, true}, Try{Granted, true, true}, Try{Denied, false, false}}) {
    n.platform.notifier_.permission_ = t.permission;
    n.platform.notifier_.fail_show = t.fail_show;
    EXPECT_EQ(n.deliver(), t.unheard);
  }
  EXPECT_EQ(n.logged_codes(), (std::vector<std::string>{"notifications_unavailable", "notification_server_silent",
                                                        "notification_not_confirmed",
                                                        "notification_permission_missing"}));
  // This successful delivery is what resets the log. The Unavailable after it is written again
  // although the same kind was logged before, which makes 4 + 1 = 5 codes.
  n.platform.notifier_.permission_ = Granted;
  n.platform.notifier_.fail_show = false;
  EXPECT_FALSE(n.deliver());
  n.platform.notifier_.permission_ = Unavailable;
  EXPECT_TRUE(n.deliver());
  EXPECT_EQ(n.logged_codes().size(), 5u);
}

TEST(NotificationCommands, SettingsProgramsByAbsolutePath) {
  auto programs = notification_settings_programs();
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0].path, "/usr/bin/gnome-control-center");
  EXPECT_EQ(programs[1].path, "/usr/bin/systemsettings");

  std::vector<std::string> started;
  // The starter records the path and claims success, so the test opens no real program.
  auto starter = [&started](const SettingsProgram& p) {
    started.push_back(p.path);
    return true;
  };
  // Neither path exists, so the starter is not called at all and the user gets a sentence saying
  // what to do by hand.
  auto none = open_notification_settings_task({{"/nonexistent/a", {}}, {"/nonexistent/b", {}}}, starter);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "Open your computer's notification settings and select QEN Tavik.");
  EXPECT_TRUE(started.empty());
  // The missing first program is skipped and the next one that exists is started; /bin/sh merely
  // serves as a file that is present.
  auto found = open_notification_settings_task({{"/nonexistent/a", {}}, {"/bin/sh", {}}}, starter);
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(started, std::vector<std::string>{"/bin/sh"});
}

}  // namespace
}  // namespace tavik
