// The tray item when the session bus comes late: long after the quick attempts it is still tried,
// and the item registers with the panel's watcher once the bus is there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "gui/platform/bus_stub.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/tray.h"
#include "support/main_loop.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

testing::StubService watcher() {
  return {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
          testing::bus_interface("org.kde.StatusNotifierWatcher"), {},
          [](const std::string&) -> GVariant* { return nullptr; },
          [](const std::string& property) -> GVariant* {
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
            return nullptr;
          }};
}

// What the process writes on standard error while it lives, in a file.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  int count(const std::string& needle) const {
    std::fflush(stderr);
    const std::string text = testing::read_file(file_);
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

using testing::pump_until;

TEST(TrayBus, ABusThatComesAfterTheQuickAttemptsStillGetsTheItem) {
  if (!testing::have_display()) GTEST_SKIP() << "no display";
  testing::TempDir dir;
  testing::PrivateBus bus(dir.path());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto main = std::make_shared<gtk::GtkMainThread>();
  StderrCapture log(dir / "stderr.txt");

  TraySpec spec;
  spec.id = "qen-tavik-desktop-test";
  spec.tooltip = "QEN Tavik";
  spec.icon_rgba.assign(64 * 64 * 4, 0);
  spec.entries = {MenuEntry::item("quit", "Quit QEN Tavik")};
  gtk::TrayTiming timing;
  timing.bus_backoff = BusBackoff{1ms, 2ms, 3, 5ms, 10ms};
  auto tray = gtk::build_indicator_tray(main, spec, timing);
  ASSERT_TRUE(tray.has_value());

  // Every quick attempt fails (no bus yet): the last is where trying once stopped for good.
  const std::string failure = "the tray could not connect to the session bus";
  ASSERT_TRUE(pump_until([&] { return log.count(failure) >= timing.bus_backoff.quick_attempts; }));

  ASSERT_TRUE(bus.start());
  testing::StubServer panel(bus.address(), watcher());
  ASSERT_TRUE(panel.owned());
  EXPECT_TRUE(pump_until([&] { return panel.calls("RegisterStatusNotifierItem") > 0; }));
  tray->reset();
  (void)pump_until([] { return !g_main_context_pending(nullptr); });
}

}  // namespace
}  // namespace tavik
