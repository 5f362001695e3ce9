// The real window under Xvfb: our page from the asset table with the policy header, the bridge
// round trip and events from our page, refusal from another origin, whose page leaves our page's
// view and web process behind, and a non-blank screenshot.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <chrono>
#include <thread>

#include "app_context/app_context.h"
#include "desktop/web_content.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/web_window.h"
#include "support/fake_platform.h"
#include "support/main_loop.h"
#include "support/test_support.h"

// Last: Xlib defines names such as None as macros.
#include <gdk/gdkx.h>

namespace tavik {
namespace {

using testing::pump_until;

// A one-page loopback HTTP server standing in for the Core's dashboard.
class LoopbackPage {
 public:
  LoopbackPage() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        ++requests_;
        while (held_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string body = "<!doctype html><title>dashboard</title><p>dashboard</p>";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~LoopbackPage() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?desktop_embed=1"; }
  int requests() const { return requests_; }
  // While held, a request is taken and its answer waits.
  void hold(bool held) { held_ = held; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Calls seen with each web view in our toplevels.
void for_each_web_view(const std::function<void(WebKitWebView*)>& seen) {
  std::function<void(GtkWidget*)> look = [&](GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) seen(WEBKIT_WEB_VIEW(widget));
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) look(GTK_WIDGET(c->data));
    g_list_free(children);
  };
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr; t = t->next) look(GTK_WIDGET(t->data));
  g_list_free(toplevels);
}

// The web views in our toplevels.
std::size_t web_views_shown() {
  std::size_t views = 0;
  for_each_web_view([&](WebKitWebView*) { ++views; });
  return views;
}

struct GuiFixture {
  fake::FakeClock clock;  // read by the window for the age of a prepared page
  AppContext context = build_app_context(EmbeddedAssetTable::from_static_data());
  std::vector<CommandInvocation> calls;  // what reached the dispatcher
  std::vector<nlohmann::json> reports;   // what the page reported over desktop_test_report
  std::vector<std::string> navigations;
  std::vector<LoadStage> stages;
  std::vector<std::shared_ptr<Resolver>> held;  // desktop_hold's calls, settled by the test
  std::unique_ptr<Platform> platform;
  std::shared_ptr<WebViewWindow> window;
  std::function<void()> before_window;  // runs once the platform is there, before the window is made
  bool visible = true;                  // the window is shown when made

  bool start() {
    gtk::GtkPlatformOptions options;
    options.content = app_web_content(context);
    options.clock = &clock;
    auto made = gtk::create_gtk_platform([this](CommandInvocation& call) {
      calls.push_back({call.command, call.args, nullptr, call.caller});
      if (call.command == "desktop_test_report") {
        reports.push_back(call.args);
        call.resolver->resolve(nullptr);
        return true;
      }
      if (call.command == "desktop_echo") {
        call.resolver->resolve({{"echo", call.args}});
        return true;
      }
      if (call.command == "desktop_ordered") {
        // Answered from another thread after the handler returned, as the asynchronous commands are.
        std::thread([resolver = call.resolver] {
          nlohmann::ordered_json reply;
          reply["ok"] = true;
          reply["message"] = "Done.";
          reply["snapshot"] = {{"schema", "s"}, {"status", "ready"}, {"apps", nlohmann::json::array()}};
          resolver->resolve(std::move(reply));
        }).detach();
        return true;
      }
      if (call.command == "desktop_hold") {
        held.push_back(call.resolver);
        return true;
      }
      if (call.command == "desktop_refuse") {
        call.resolver->reject("That screen is not available.");
        return true;
      }
      return false;
    }, std::move(options));
    if (!made) return false;
    platform = std::move(*made);
    if (before_window) before_window();
    WindowSpec spec = context.window_config("main")->window_spec();
    spec.visible = visible;
    WebViewCallbacks callbacks;
    callbacks.on_page_load = [this](const std::string&, LoadStage stage) { stages.push_back(stage); };
    callbacks.allow_navigation = [this](const std::string& url) {
      navigations.push_back(url);
      return url.find("#report=") == std::string::npos;  // reports travel in refused navigations
    };
    auto w = platform->create_window(spec, callbacks);
    if (!w) return false;
    window = *w;
    return true;
  }
  bool wait_loaded() {
    stages.clear();
    return pump_until([&] { return !stages.empty() && stages.back() == LoadStage::Finished; });
  }
  // Our page loads, then url in its place; `prepared`: loaded out of sight first, as the Core's
  // dashboard is once the Core is ready.
  bool load_after_ours(const std::string& url, bool prepared = false) {
    if (!wait_loaded()) return false;
    if (prepared) {
      window->prepare_page(url);
      if (!pump_until([] { return web_views_shown() == 2; })) return false;  // beneath ours
    }
    return navigate_loaded(url) && window->current_url() == url;
  }
  // The window is led to url and a page load finishes.
  bool navigate_loaded(const std::string& url) {
    stages.clear();
    return window->navigate(url) && pump_until([&] { return !stages.empty() && stages.back() == LoadStage::Finished; });
  }
  bool wait_reports(size_t n) {
    return pump_until([&] { return reports.size() >= n; });
  }
};

// Our toplevel's area of the screen, raised above the windows of other tests on the display.
GdkPixbuf* own_window_shot() {
  GdkWindow* own = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr && own == nullptr; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    if (gtk_widget_get_visible(w) && gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_TOPLEVEL) {
      own = gtk_widget_get_window(w);
    }
  }
  g_list_free(toplevels);
  if (own == nullptr) return nullptr;
  gdk_window_raise(own);
  gdk_display_sync(gdk_window_get_display(own));
  return gdk_pixbuf_get_from_window(own, 0, 0, gdk_window_get_width(own), gdk_window_get_height(own));
}

std::size_t distinct_colours(GdkPixbuf* shot) {
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 7) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 7) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  return colours.size();
}

// The startup-notification messages sent to the root window, as a launcher reads them: each
// begins with a _NET_STARTUP_INFO_BEGIN client message and goes on in _NET_STARTUP_INFO ones,
// 20 bytes each, up to a NUL. Seen once the main loop has run, by a filter of every event: GDK
// hands the root window's client messages to no filter of the root window's own.
class StartupMessages {
 public:
  StartupMessages() : root_(gdk_get_default_root_window()) {
    if (!GDK_IS_X11_WINDOW(root_)) return;
    gdk_window_set_events(root_, GdkEventMask(gdk_window_get_events(root_) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(nullptr, &StartupMessages::seen, this);
    watching_ = true;
  }
  ~StartupMessages() {
    if (watching_) gdk_window_remove_filter(nullptr, &StartupMessages::seen, this);
  }
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;
  bool watching() const { return watching_; }
  bool received(const std::string& message) const {
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }

 private:
  static GdkFilterReturn seen(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto& self = *static_cast<StartupMessages*>(data);
    const auto& event = static_cast<XEvent*>(native)->xclient;
    if (event.type != ClientMessage || event.format != 8) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_window_get_display(self.root_);
    if (event.message_type == gdk_x11_get_xatom_by_name_for_display(display, "_NET_STARTUP_INFO_BEGIN")) {
      self.partial_ = std::string();
    } else if (event.message_type != gdk_x11_get_xatom_by_name_for_display(display, "_NET_STARTUP_INFO")) {
      return GDK_FILTER_CONTINUE;
    }
    if (!self.partial_) return GDK_FILTER_CONTINUE;
    const std::size_t length = strnlen(event.data.b, sizeof event.data.b);
    self.partial_->append(event.data.b, length);
    if (length < sizeof event.data.b) self.messages_.push_back(*std::exchange(self.partial_, std::nullopt));
    return GDK_FILTER_CONTINUE;
  }
  GdkWindow* root_;
  bool watching_ = false;
  std::optional<std::string> partial_;
  std::vector<std::string> messages_;
};

// The startup id our toplevel carries for the window manager (_NET_STARTUP_ID); empty: none.
std::string own_window_startup_id() {
  std::string id;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr; t = t->next) {
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(t->data));
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (own != nullptr && gdk_property_get(own, gdk_atom_intern_static_string("_NET_STARTUP_ID"),
                                           gdk_atom_intern_static_string("UTF8_STRING"), 0, 1024, FALSE, &type,
                                           &format, &length, &data)) {
      id.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      g_free(data);
    }
  }
  g_list_free(toplevels);
  return id;
}

// Pumps the loop for a while with nothing asked of the page.
bool idle_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  return pump_until([&] { return std::chrono::steady_clock::now() > until; });
}

TEST(GuiWindow, OurPageLoadsWithThePolicyHeaderAndTheBridgeWorks) {
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  EXPECT_EQ(f.window->current_url(), "tavik://localhost/index.html");

  // The page shell came from the table; the policy arrived as a header (the page has no meta
  // policy), so a fetch outside connect-src is refused and names the policy text.
  ASSERT_TRUE(f.window->eval(R"JS(
    (async () => {
      const b = window.__QEN_TAVIK_BRIDGE__;
      const report = (o) => b.invoke("desktop_test_report", o);
      let policy = null;
      document.addEventListener("securitypolicyviolation", (e) => { policy = e.originalPolicy; }, { once: true });
      try { await fetch("/index.html"); } catch (_) {}
      await new Promise((r) => setTimeout(r, 50));
      let refusal = null;
      try { await b.invoke("desktop_refuse", {}); } catch (e) { refusal = e; }
      let updater = null;
      try { await b.invoke("plugin:updater|check", {}); } catch (e) { updater = e; }
      const echo = await b.invoke("desktop_echo", { n: 1, s: "ü" });
      report({
        title: document.title,
        root: document.getElementById("root") !== null,
        frozen: Object.isFrozen(b),
        policy, echo, refusal, updater,
      });
    })();
  )JS"));
  ASSERT_TRUE(f.wait_reports(1));
  const auto& r = f.reports[0];
  EXPECT_EQ(r["title"], "QEN Tavik");
  EXPECT_EQ(r["root"], true);
  EXPECT_EQ(r["frozen"], true);
  ASSERT_TRUE(r["policy"].is_string());
  EXPECT_EQ(r["policy"], f.context.config.csp);
  EXPECT_EQ(r["echo"], nlohmann::json({{"echo", {{"n", 1}, {"s", "ü"}}}}));
  EXPECT_EQ(r["refusal"], "That screen is not available.");  // exactly the native rejection value
  EXPECT_TRUE(r["updater"].is_string());
  EXPECT_EQ(f.calls.back().caller.committed_url, "tavik://localhost/index.html");
  EXPECT_EQ(f.calls.back().caller.window_label, "main");

  // Events: a listener hears an emit; after unregisterListener it hears nothing more.
  ASSERT_TRUE(f.window->eval(R"JS(
    (async () => {
      const b = window.__QEN_TAVIK_BRIDGE__;
      const handler = b.transformCallback((e) => b.invoke("desktop_test_report", { got: e }));
      const id = await b.invoke("plugin:event|listen", { event: "desktop-shell-view", target: { kind: "Any" }, handler });
      b.invoke("desktop_test_report", { listening: id });
    })();
  )JS"));
  ASSERT_TRUE(f.wait_reports(2));
  ASSERT_TRUE(f.reports[1]["listening"].is_number());
  f.platform->emit_all("desktop-shell-view", "settings");
  ASSERT_TRUE(f.wait_reports(3));
  EXPECT_EQ(f.reports[2]["got"]["event"], "desktop-shell-view");
  EXPECT_EQ(f.reports[2]["got"]["payload"], "settings");
  EXPECT_EQ(f.reports[2]["got"]["id"], f.reports[1]["listening"]);

  // A screenshot of the window's screen is not blank, once the page says it has painted.
  ASSERT_TRUE(f.window->eval(R"JS(
    requestAnimationFrame(() => requestAnimationFrame(() =>
        window.__QEN_TAVIK_BRIDGE__.invoke("desktop_test_report", { painted: true })));
  )JS"));
  ASSERT_TRUE(f.wait_reports(4));
  // The web process's frame reaches the X window a few loop turns later, and other tests may
  // show windows on the same display: our window is raised and its area taken again until the
  // frame is there (the cap only guards against a hang).
  GdkPixbuf* shot = nullptr;
  std::size_t colours = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (colours <= 3 && std::chrono::steady_clock::now() < until) {
    if (shot != nullptr) g_object_unref(shot);
    shot = own_window_shot();
    ASSERT_NE(shot, nullptr);
    colours = distinct_colours(shot);
    if (colours <= 3) idle_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(colours, 3u);
  auto dir = testing::source_dir() / "tests" / "artifacts";
  std::filesystem::create_directories(dir);
  gdk_pixbuf_save(shot, (dir / "gui-window.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

TEST(GuiWindow, ALaterAnswerReachesThePageWithItsMembersInTheWritersOrder) {
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  ASSERT_TRUE(f.window->eval(R"JS(
    (async () => {
      const b = window.__QEN_TAVIK_BRIDGE__;
      let reply = null, failure = null;
      try { reply = await b.invoke("desktop_ordered", {}); } catch (e) { failure = String(e); }
      b.invoke("desktop_test_report", {
        failure,
        keys: reply ? Object.keys(reply) : null,
        snapshotKeys: reply && reply.snapshot ? Object.keys(reply.snapshot) : null,
      });
    })();
  )JS"));
  ASSERT_TRUE(f.wait_reports(1));
  const auto& r = f.reports[0];
  EXPECT_TRUE(r["failure"].is_null()) << r.dump();
  EXPECT_EQ(r["keys"], nlohmann::json({"ok", "message", "snapshot"}));
  EXPECT_EQ(r["snapshotKeys"], nlohmann::json({"schema", "status", "apps"}));
}

// Loaded in the view it is shown in, or prepared out of sight first: the same page either way.
class GuiWindowOtherOrigin : public ::testing::TestWithParam<bool> {};

TEST_P(GuiWindowOtherOrigin, IsRefusedAndHearsNoEvents) {
  LoopbackPage dashboard;
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.load_after_ours(dashboard.url(), GetParam()));
  EXPECT_EQ(dashboard.requests(), 1);
  const size_t calls_before = f.calls.size();

  // The dashboard page reports through a navigation the policy refuses, since the bridge will not carry it.
  ASSERT_TRUE(f.window->eval(R"JS(
    (async () => {
      const b = window.__QEN_TAVIK_BRIDGE__;
      const out = {};
      try { await b.invoke("desktop_echo", { n: 1 }); out.echo = "resolved"; } catch (e) { out.echo = e; }
      try { await b.invoke("plugin:event|listen", { event: "desktop-shell-view", target: { kind: "Any" }, handler: 1 }); out.listen = "resolved"; }
      catch (e) { out.listen = e; }
      location.href = "tavik://localhost/index.html#report=" + encodeURIComponent(JSON.stringify(out));
    })();
  )JS"));
  ASSERT_TRUE(pump_until([&] {
    return !f.navigations.empty() && f.navigations.back().find("#report=") != std::string::npos;
  }));
  const std::string& nav = f.navigations.back();
  char* decoded = g_uri_unescape_string(nav.substr(nav.find("#report=") + 8).c_str(), nullptr);
  auto out = nlohmann::json::parse(decoded);
  g_free(decoded);
  EXPECT_EQ(out["echo"], "This page may not call QEN Tavik Desktop commands.");
  EXPECT_EQ(out["listen"], "This page may not call QEN Tavik Desktop commands.");
  EXPECT_EQ(f.calls.size(), calls_before);  // nothing reached the dispatcher
}

INSTANTIATE_TEST_SUITE_P(GuiWindow, GuiWindowOtherOrigin, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Prepared" : "LoadedWhenAskedFor"; });

// The web processes this test process runs and has not yet reaped.
std::size_t live_web_processes() {
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.find("(WebKitWebProc") == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') ++found;
  }
  return found;
}

TEST(GuiWindow, TheDashboardLeavesOurPagesViewBehindAndOurPageGetsTheBridgeAgain) {
  LoopbackPage dashboard;
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.load_after_ours(dashboard.url()));
  // Our page's view went with its web process: the dashboard's is the only one left.
  EXPECT_EQ(web_views_shown(), 1u);
  EXPECT_TRUE(pump_until([] { return live_web_processes() == 1; }));

  ASSERT_TRUE(f.window->navigate("tavik://localhost/index.html"));
  ASSERT_TRUE(f.wait_loaded());
  ASSERT_TRUE(f.window->eval(R"JS(
    window.__QEN_TAVIK_BRIDGE__.invoke("desktop_echo", { n: 3 })
        .then((echo) => window.__QEN_TAVIK_BRIDGE__.invoke("desktop_test_report", { echo }));
  )JS"));
  ASSERT_TRUE(f.wait_reports(1));
  EXPECT_EQ(f.reports[0]["echo"], nlohmann::json({{"echo", {{"n", 3}}}}));
  EXPECT_EQ(f.calls.back().caller.committed_url, "tavik://localhost/index.html");
}

// A second launch that came before the main window existed could raise nothing: the window made
// afterwards takes its token as its startup id and answers that launch's startup notification;
// a window that starts hidden answers it at once, rather than at some later raise.
TEST(GuiWindow, ATokenHandedOverBeforeTheWindowExistedIsAnsweredByIt) {
  for (const bool visible : {true, false}) {
    SCOPED_TRACE(visible ? "shown" : "hidden");
    GuiFixture f;
    std::optional<StartupMessages> watch;
    f.before_window = [&] {
      watch.emplace();
      f.platform->offer_activation_token("early-launch-1");
    };
    f.visible = visible;
    if (!f.start()) GTEST_SKIP() << "no display";
    if (!watch->watching()) GTEST_SKIP() << "not an X11 display";
    EXPECT_TRUE(pump_until([&] { return watch->received(R"(remove: ID="early-launch-1")"); }));
    if (visible) {
      EXPECT_EQ(own_window_startup_id(), "early-launch-1");
    }
  }
}

// The prepared page is the one shown, without a second load, and its process is the one left.
TEST(GuiWindow, APreparedPageIsShownAsLoaded) {
  LoopbackPage dashboard;
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.load_after_ours(dashboard.url(), true));
  EXPECT_EQ(dashboard.requests(), 1);
  EXPECT_TRUE(pump_until([] { return web_views_shown() == 1 && live_web_processes() == 1; }));
  EXPECT_EQ(f.window->current_url(), dashboard.url());
  // Kept from the focus while it lay beneath ours, it takes the keyboard again once shown.
  auto* shown = dynamic_cast<gtk::GtkWebWindow*>(f.window.get());
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(gtk_widget_get_can_focus(GTK_WIDGET(shown->web_view())));
}

// The web view that has finished loading url, if there is one.
WebKitWebView* view_loaded_with(const std::string& url) {
  WebKitWebView* loaded = nullptr;
  for_each_web_view([&](WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && uri == url && !webkit_web_view_is_loading(view)) loaded = view;
  });
  return loaded;
}

// A prepared page shows what the Core had when it loaded: up to its bound it is shown as it is,
// older it is loaded again in its view, and the page shown is the new one.
struct PreparedAge {
  std::chrono::milliseconds age;
  int requests;  // of the dashboard's page, all told
};
void PrintTo(const PreparedAge& c, std::ostream* out) { *out << c.age.count() << " ms old"; }
class GuiWindowPreparedAge : public ::testing::TestWithParam<PreparedAge> {};

TEST_P(GuiWindowPreparedAge, ShowsTheDashboardAsItIsNow) {
  LoopbackPage dashboard;
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  f.window->prepare_page(dashboard.url());
  ASSERT_TRUE(pump_until([&] { return web_views_shown() == 2 && view_loaded_with(dashboard.url()); }));
  WebKitWebView* prepared = view_loaded_with(dashboard.url());
  f.clock.advance(GetParam().age);
  ASSERT_TRUE(f.navigate_loaded(dashboard.url()));
  EXPECT_EQ(f.window->current_url(), dashboard.url());
  EXPECT_EQ(dashboard.requests(), GetParam().requests);
  // Shown in the view it was prepared in, whose web process had started already.
  EXPECT_EQ(dynamic_cast<gtk::GtkWebWindow&>(*f.window).web_view(), prepared);
  EXPECT_TRUE(pump_until([] { return web_views_shown() == 1 && live_web_processes() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(GuiWindow, GuiWindowPreparedAge,
                         ::testing::Values(PreparedAge{gtk::kPreparedPageMaxAge, 1},
                                           PreparedAge{gtk::kPreparedPageMaxAge + std::chrono::milliseconds(1), 2}),
                         [](const auto& info) { return info.param.requests == 1 ? "WithinItsBound" : "OlderThanItsBound"; });

// The Core answers long before our page has loaded: the page prepared then starts loading at
// once, beside ours, rather than once ours has loaded, and is the one shown.
TEST(GuiWindow, APagePreparedWhileOursLoadsStartsAtOnce) {
  LoopbackPage dashboard;
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  f.window->prepare_page(dashboard.url());  // on this, the main thread: done on return
  EXPECT_TRUE(std::find(f.stages.begin(), f.stages.end(), LoadStage::Finished) == f.stages.end());
  EXPECT_EQ(web_views_shown(), 2u);
  ASSERT_TRUE(f.wait_loaded());
  ASSERT_TRUE(pump_until([&] { return view_loaded_with(dashboard.url()) != nullptr; }));
  ASSERT_TRUE(f.navigate_loaded(dashboard.url()));
  EXPECT_EQ(f.window->current_url(), dashboard.url());
  EXPECT_EQ(dashboard.requests(), 1);
  EXPECT_TRUE(pump_until([] { return web_views_shown() == 1 && live_web_processes() == 1; }));
}

// How often each view was drawn: a handler after the window's own, so a drawing the window
// stops is not counted.
class ViewDraws {
 public:
  explicit ViewDraws(std::initializer_list<WebKitWebView*> views) {
    auto count = +[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
      ++(*static_cast<std::map<WebKitWebView*, int>*>(data))[WEBKIT_WEB_VIEW(widget)];
      return FALSE;
    };
    for (WebKitWebView* view : views) g_signal_connect(view, "draw", G_CALLBACK(count), &draws_);
  }
  int operator[](WebKitWebView* view) { return draws_[view]; }
  // Three frames of the window, each with this view drawn.
  bool three_frames_of(WebKitWebView* view) {
    for (int frame = 0; frame < 3; ++frame) {
      const int before = draws_[view];
      gtk_widget_queue_draw(GTK_WIDGET(view));
      if (!pump_until([&] { return draws_[view] > before; })) return false;
    }
    return true;
  }

 private:
  std::map<WebKitWebView*, int> draws_;
};

// The prepared page's view lies beneath ours and is not drawn there: drawing it would make the
// main thread wait for its web process, still starting, to take the view's size. Once shown it
// is drawn as any current view.
TEST(GuiWindow, APreparedViewIsDrawnOnlyOnceItIsShown) {
  LoopbackPage dashboard;
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  f.window->prepare_page(dashboard.url());  // at once, its web process starting beside ours
  auto& window = dynamic_cast<gtk::GtkWebWindow&>(*f.window);
  WebKitWebView* ours = window.web_view();
  WebKitWebView* prepared = nullptr;
  for_each_web_view([&](WebKitWebView* view) {
    if (view != ours) prepared = view;
  });
  ASSERT_NE(prepared, nullptr);
  ViewDraws draws({ours, prepared});
  ASSERT_TRUE(f.wait_loaded());
  ASSERT_TRUE(pump_until([&] { return view_loaded_with(dashboard.url()) != nullptr; }));
  ASSERT_TRUE(draws.three_frames_of(ours));
  EXPECT_EQ(draws[prepared], 0);
  ASSERT_TRUE(f.navigate_loaded(dashboard.url()));
  ASSERT_EQ(window.web_view(), prepared);
  EXPECT_TRUE(pump_until([&] { return draws[prepared] > 0; }));
}

// Without a prepared page the new page's view goes beneath the page being left, which covers it
// until the new page paints: it is not drawn there either.
TEST(GuiWindow, ANewViewBeneathThePageBeingLeftIsDrawnOnlyOnceItIsShown) {
  LoopbackPage dashboard;
  dashboard.hold(true);
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  auto& window = dynamic_cast<gtk::GtkWebWindow&>(*f.window);
  WebKitWebView* ours = window.web_view();
  ASSERT_TRUE(f.window->navigate(dashboard.url()));
  ASSERT_TRUE(pump_until([&] { return dashboard.requests() == 1; }));
  WebKitWebView* next = window.web_view();
  ASSERT_NE(next, ours);
  ViewDraws draws({ours, next});
  ASSERT_TRUE(draws.three_frames_of(ours));
  EXPECT_EQ(draws[next], 0);
  dashboard.hold(false);
  EXPECT_TRUE(pump_until([&] { return draws[next] > 0; }));
  EXPECT_EQ(f.window->current_url(), dashboard.url());
}

// An address other than the prepared one loads afresh, in a view of its own, and the prepared
// view goes.
TEST(GuiWindow, AnotherAddressThanThePreparedOneLoadsAfresh) {
  LoopbackPage dashboard;
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  f.window->prepare_page(dashboard.url());
  ASSERT_TRUE(pump_until([&] { return dashboard.requests() == 1 && web_views_shown() == 2; }));
  const std::string other = dashboard.url() + "#another";
  ASSERT_TRUE(f.navigate_loaded(other));
  EXPECT_EQ(f.window->current_url(), other);
  EXPECT_EQ(dashboard.requests(), 2);
  EXPECT_TRUE(pump_until([] { return web_views_shown() == 1 && live_web_processes() == 1; }));
}

constexpr const char* kEchoAndOrdered = R"JS(
  (async () => {
    const b = window.__QEN_TAVIK_BRIDGE__;
    const out = {};
    try { out.echo = await b.invoke("desktop_echo", { n: 2, s: "after" }); } catch (e) { out.echo = String(e); }
    try { out.ordered = Object.keys(await b.invoke("desktop_ordered", {})); } catch (e) { out.ordered = String(e); }
    b.invoke("desktop_test_report", out);
  })();
)JS";

// WebKit lets go of its shared JavaScript context after 10 s idle; replies built in a context of
// their own then corrupted its string tables. Each reply now belongs to its message's context.
TEST(GuiWindow, RepliesStillReachThePageAfterTheBridgeIdledPastTenSeconds) {
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(f.window->eval(kEchoAndOrdered));
    ASSERT_TRUE(f.wait_reports(round));
    const auto& r = f.reports[round - 1];
    EXPECT_EQ(r["echo"], nlohmann::json({{"echo", {{"n", 2}, {"s", "after"}}}})) << r.dump();
    EXPECT_EQ(r["ordered"], nlohmann::json({"ok", "message", "snapshot"})) << r.dump();
    if (round == 1) {
      ASSERT_TRUE(idle_for(std::chrono::milliseconds(11'000)));
    }
  }
}

TEST(GuiWindow, WindowCallsFromAnotherThreadRunOnTheMainThread) {
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  struct Seen {
    PlatformResult<bool> visible_before = false, visible_after = true;
    std::optional<std::string> url;
    PlatformResult<> hidden, evaluated;
  };
  Seen seen;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    seen.visible_before = f.window->is_visible();
    seen.url = f.window->current_url();
    seen.hidden = f.window->hide();
    seen.visible_after = f.window->is_visible();  // posted calls run in order
    seen.evaluated = f.window->eval("window.__QEN_TAVIK_BRIDGE__.invoke('desktop_test_report', { from: 'worker' });");
    f.platform->emit_all("desktop-shell-view", "settings");
    done = true;
  });
  const bool finished = pump_until([&] { return done.load(); });
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(seen.visible_before, true);
  EXPECT_EQ(seen.url, "tavik://localhost/index.html");
  EXPECT_TRUE(seen.hidden);
  EXPECT_EQ(seen.visible_after, false);
  EXPECT_TRUE(seen.evaluated);
  ASSERT_TRUE(f.wait_reports(1));
  EXPECT_EQ(f.reports[0]["from"], "worker");
}

// A command still running when the platform goes: the page is answered at teardown, and the
// command's late answer (from another thread) reaches nothing that was freed.
TEST(GuiWindow, RepliesStillWaitingAreAnsweredAtTeardownAndLateAnswersAreHarmless) {
  GuiFixture f;
  if (!f.start()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(f.wait_loaded());
  ASSERT_TRUE(f.window->eval("window.__QEN_TAVIK_BRIDGE__.invoke('desktop_hold', {}); "
                             "window.__QEN_TAVIK_BRIDGE__.invoke('desktop_hold', {});"));
  ASSERT_TRUE(pump_until([&] { return f.held.size() == 2; }));
  // Settled from a worker, the answer is queued for the main thread; the loop has not run it yet.
  std::thread([&] { f.held[0]->resolve("before teardown, not yet delivered"); }).join();
  f.platform.reset();
  std::thread([&] {
    f.held[0]->resolve("again");
    f.held[1]->resolve("after teardown");
    f.held.clear();
  }).join();
  ASSERT_TRUE(idle_for(std::chrono::milliseconds(300)));  // runs the queued answer: it finds its reply answered
  // The window outlived its platform: it is closed, on any thread.
  EXPECT_FALSE(f.window->show());
  PlatformResult<> from_worker;
  std::thread([&] { from_worker = f.window->show(); }).join();
  EXPECT_FALSE(from_worker);
  std::shared_ptr<WebViewWindow> last = std::move(f.window);
  std::thread([last = std::move(last)]() mutable { last.reset(); }).join();
}

TEST(GuiMainThread, AnInternalReachedFromAnotherThreadAbortsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { gtk::require_main_thread("the test's internal"); }).join(),
               "the test's internal was called off the main thread");
#endif
}

}  // namespace
}  // namespace tavik
