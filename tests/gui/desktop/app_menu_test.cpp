// The application menu, for real: the whole application runs in this process over the GTK
// platform and the demo Core; once the Core's dashboard fills the main window, the "Settings…"
// item of the window's menu bar is activated through GTK, and our own interface comes back in
// that window, on the Settings screen. And "About QEN Tavik" opens a window that shows the
// application's icon, the icon the main window carries as well.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app_context/app_context.h"
#include "desktop/run.h"
#include "desktop/web_content.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/menu.h"
#include "shell/shell_view.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// The first menu item labelled `label` below `widget` (menu bars, their submenus, containers).
GtkMenuItem* find_menu_item(GtkWidget* widget, const std::string& label) {
  // A submenu hangs off its item and is not among the item's container children, so it is searched
  // separately. An item that doesn't match falls through to the container search below, as menu
  // items are containers too.
  if (GTK_IS_MENU_ITEM(widget)) {
    const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text != nullptr && label == text) return GTK_MENU_ITEM(widget);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      if (auto* found = find_menu_item(submenu, label)) return found;
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // GTK hands over a new list but not the widgets in it. Only the list is freed, and the item
  // found stays owned by its menu, so it is valid only as long as that menu.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkMenuItem* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_menu_item(GTK_WIDGET(child->data), label);
  }
  g_list_free(children);
  return found;
}

// Searches each top-level window of the process in turn and stops at the first match, so a label
// used in two windows gives whichever GTK lists first.
GtkMenuItem* find_in_toplevels(const std::string& label) {
  GList* windows = gtk_window_list_toplevels();
  GtkMenuItem* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    found = find_menu_item(GTK_WIDGET(w->data), label);
  }
  g_list_free(windows);
  return found;
}

// The About window is a top-level window of its own, so it is recognised by its GTK type and no
// title is needed. Returns null if there is none; the pointer is borrowed from GTK.
GtkAboutDialog* find_about_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkAboutDialog* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (GTK_IS_ABOUT_DIALOG(w->data)) found = GTK_ABOUT_DIALOG(w->data);
  }
  g_list_free(windows);
  return found;
}

// Runs on the main thread once set-up is done: waits for the dashboard, activates Settings…,
// waits for our interface, then ends the loop. Every step is a poll of the real window.
struct MenuDriver {
  // The steps only move forward, and each tick handles at most one of them. Done is set just
  // before the exit request.
  enum class Step { WaitDashboard, WaitInterface, Done };
  DesktopApp* app = nullptr;
  Step step = Step::WaitDashboard;
  // The clock starts when the driver is constructed, before the application runs, so the 120
  // seconds cover start-up, the Core's bootstrap and both waits together.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string dashboard_url;
  std::string restored_url;
  bool activated = false;
  std::optional<ShellView> view_after;

  // GLib calls this with the pointer given to g_timeout_add; a false from advance() removes the
  // timer, so a finished driver is not called again.
  static gboolean tick(gpointer self) { return static_cast<MenuDriver*>(self)->advance() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }

  bool advance() {
    auto window = main_webview_window(*app);
    // A missing window or address becomes an empty string, which matches neither step, so the
    // driver simply polls again.
    const std::string url = window ? window->current_url().value_or("") : "";
    if (step == Step::WaitDashboard && url.starts_with("http://127.0.0.1:")) {
      dashboard_url = url;
      GtkMenuItem* settings = find_in_toplevels("Settings\u2026");
      // Ends the run early with activated still false, which the test reports as a missing menu
      // item.
      if (settings == nullptr) return finish();
      gtk_menu_item_activate(settings);  // the item's own "activate" signal
      activated = true;
      step = Step::WaitInterface;
    } else if (step == Step::WaitInterface && url.starts_with("tavik://localhost/")) {
      // An address of our own interface counts only in this step. Seen before the dashboard, it is
      // ignored and can't pass for the interface coming back.
      restored_url = url;
      // Without a shell view service the optional stays empty, and the comparison with Settings at
      // the end of the test fails.
      if (auto views = app->services.shell_view) view_after = views->get();
      return finish();
    }
    // A time-out is no failure here: the loop ends normally, and the fields left empty show the
    // test which step was not reached.
    if (std::chrono::steady_clock::now() > deadline) return finish();
    return true;
  }
  bool finish() {
    // Returns false so that callers can write "return finish()" and drop the timer in the same
    // move. The exit request is what lets run_desktop_app return to the test.
    step = Step::Done;
    (void)app->platform->request_exit(0);
    return false;
  }
};

TEST(AppMenu, SettingsBringsOurInterfaceBackOverTheDashboard) {
  tavik::testing::TempDir dir;
  // Starts from the real environment so that display settings and the like survive; only the home,
  // XDG and Core variables are then pointed into the temporary directory.
  MapEnvironment env = MapEnvironment::copy_of(process_environment());
  const fs::path home = dir / "home", data = dir / "xdg-data", runtime = dir / "xdg-run";
  for (const auto& p : {home, data, runtime, dir / "xdg-config", dir / "xdg-cache", dir / "tavik"}) {
    fs::create_directories(p);
  }
  // The XDG rules ask for a runtime directory that only its owner can access, so the mode is
  // replaced, which drops any group and other bits left by the umask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", data.string());
  env.set("XDG_CONFIG_HOME", (dir / "xdg-config").string());
  env.set("XDG_CACHE_HOME", (dir / "xdg-cache").string());
  env.set("XDG_RUNTIME_DIR", runtime.string());
  env.set("QEN_TAVIK_HOME", (dir / "tavik").string());
  env.set("QEN_TAVIK_DESKTOP_CORE", (tavik::testing::source_dir() / "tests/fixtures/demo-core/qen-tavik").string());

  // Declared before the options, because the callbacks below hold references to the driver and to
  // the flag during the whole run.
  MenuDriver driver;
  bool no_display = false;
  RunOptions options;
  options.args = {TAVIK_EXECUTABLE};
  options.handle = process_app_handle();
  options.handle.env = &env;
  options.handle.data_dir = default_app_data_dir(env);
  options.instance_dir = runtime;
  options.report_error = [](const std::string& line) { ADD_FAILURE() << line; };
  options.make_platform = [&no_display](const AppContext& context, CommandHandler dispatcher) {
    gtk::GtkPlatformOptions platform_options;
    platform_options.content = app_web_content(context);
    auto made = gtk::create_gtk_platform(std::move(dispatcher), std::move(platform_options));
    // The platform is made deep inside run_desktop_app, where the test can't be skipped, so the
    // reason is noted here and looked at after the run.
    if (!made) no_display = true;
    return made;
  };
  options.wiring = desktop_wiring();
  // The original hook is copied out before it is replaced, so the wrapper can call it first and
  // then add the driver's timer. Naming the field inside the wrapper instead would make it call
  // itself.
  auto start_background = options.wiring.start_background_threads;
  options.wiring.start_background_threads = [start_background, &driver](DesktopApp& app) {
    if (start_background) start_background(app);
    driver.app = &app;
    // Polls every 50 milliseconds from the GLib main loop, so the driver touches GTK widgets on
    // the thread that runs that loop.
    g_timeout_add(50, &MenuDriver::tick, &driver);
  };
  options.shutdown.abandon = [](int) { ADD_FAILURE() << "the background work did not stop in time"; };

  const int code = run_desktop_app(std::move(options));
  // Checked before the exit code, since a run without a display is no failure of the menu.
  if (no_display) GTEST_SKIP() << "no display";
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(driver.dashboard_url.empty()) << "the demo dashboard never filled the main window";
  EXPECT_TRUE(driver.activated) << "no \"Settings\u2026\" item in the window's menu bar";
  EXPECT_EQ(driver.restored_url, "tavik://localhost/index.html");
  EXPECT_EQ(driver.view_after, ShellView::Settings);
}

// The GTK platform as the application makes it, with the build tree's copy of the application's icon.
PlatformResult<std::unique_ptr<Platform>> platform_with_app_icon(const AppContext& context) {
  gtk::GtkPlatformOptions options;
  options.content = app_web_content(context);
  options.app_icon_path = app_icon_file(fs::path(TAVIK_BUILD_DIR)).string();
  EXPECT_TRUE(fs::is_regular_file(options.app_icon_path)) << options.app_icon_path;
  // The handler declines each command: the icon tests look only at native windows and need nothing
  // from the bridge.
  return gtk::create_gtk_platform([](CommandInvocation&) { return false; }, std::move(options));
}

GtkWindow* find_window_titled(const std::string& title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    const gchar* text = gtk_window_get_title(GTK_WINDOW(w->data));
    if (text != nullptr && title == text) found = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return found;
}

// Whether two pictures have the same size and the same pixels.
bool same_picture(GdkPixbuf* a, GdkPixbuf* b) {
  const int width = gdk_pixbuf_get_width(a);
  const int height = gdk_pixbuf_get_height(a);
  // The channel count must match too: a picture with alpha and one without have different row
  // lengths, and comparing their bytes would make no sense.
  if (width != gdk_pixbuf_get_width(b) || height != gdk_pixbuf_get_height(b) ||
      gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b)) {
    return false;
  }
  // Only the pixel bytes of a row are compared, at one byte per channel: 128 pixels with 4
  // channels make 512 bytes. Rows may be padded up to the rowstride, and the padding may differ
  // between equal pictures, so one memcmp over the whole buffer would not do.
  const auto row = static_cast<std::size_t>(width) * gdk_pixbuf_get_n_channels(a);
  for (int y = 0; y < height; ++y) {
    if (std::memcmp(gdk_pixbuf_read_pixels(a) + gdk_pixbuf_get_rowstride(a) * y,
                    gdk_pixbuf_read_pixels(b) + gdk_pixbuf_get_rowstride(b) * y, row) != 0) {
      return false;
    }
  }
  return true;
}

TEST(AppMenu, MainWindowShowsTheApplicationsIcon) {
  AppContext context = build_app_context(EmbeddedAssetTable::from_static_data());
  auto made = platform_with_app_icon(context);
  if (!made) GTEST_SKIP() << "no display";
  auto platform = std::move(*made);
  const WindowSpec spec = context.window_config("main")->window_spec();
  ASSERT_TRUE(platform->create_window(spec, {}));
  GtkWindow* window = find_window_titled(spec.title);
  ASSERT_NE(window, nullptr);
  // Gives the icon set on this very window and not a process-wide default, so null means the
  // window has none of its own. The picture is borrowed from the window.
  GdkPixbuf* shown = gtk_window_get_icon(window);
  ASSERT_NE(shown, nullptr) << "the main window has no icon of its own";
  // The loader returns a new reference, which adopt takes over; the picture from the window must
  // not be released here.
  auto expected = gtk::GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_file(app_icon_file(fs::path(TAVIK_BUILD_DIR)).c_str(), nullptr));
  ASSERT_TRUE(expected);
  EXPECT_TRUE(same_picture(shown, expected.get()))
      << "the main window shows a " << gdk_pixbuf_get_width(shown) << "-pixel picture that is not the application's icon";
}

TEST(AppMenu, AboutShowsTheApplicationsIcon) {
  AppContext context = build_app_context(EmbeddedAssetTable::from_static_data());
  auto made = platform_with_app_icon(context);
  if (!made) GTEST_SKIP() << "no display";
  auto platform = std::move(*made);
  ASSERT_TRUE(platform->create_window(context.window_config("main")->window_spec(), {}));
  // The callback does nothing, so the About window that appears below has to come from the
  // platform itself.
  ASSERT_TRUE(platform->install_app_menu(build_app_menu(), [](const std::string&) {}));
  GtkMenuItem* about = find_in_toplevels("About QEN Tavik");
  ASSERT_NE(about, nullptr);
  // The signal's handlers run inside this call, so the About window is looked up right after it
  // without turning the main loop.
  gtk_menu_item_activate(about);

  GtkAboutDialog* window = find_about_window();
  ASSERT_NE(window, nullptr);
  // Without a picture of its own GTK draws its missing-image icon there.
  GdkPixbuf* logo = gtk_about_dialog_get_logo(window);
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(logo), 128);
  EXPECT_NE(gtk_window_get_icon(GTK_WINDOW(window)), nullptr) << "the About window has no icon of its own";
  gtk_widget_hide(GTK_WIDGET(window));  // GTK keeps the one About window for the process
}

}  // namespace
}  // namespace tavik
