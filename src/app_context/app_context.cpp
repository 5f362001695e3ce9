/*
 * Assembles the application's fixed settings into one AppContext: window, content security
 * policies, updater settings, package data, permissions, icon and the embedded assets handed in by
 * the caller. build_app_context fills it from constants and the small builders here, and the shim
 * puts the result in a caller's optional. Afterwards the context answers lookups by window label
 * and by command key, both exact matches on its own lists. The icon is the one piece that contexts
 * share; it is drawn once and referred to by pointer.
 */
#include "app_context/app_context.h"

#include <charconv>

namespace tavik {

// With no script-src, scripts fall back to default-src 'self', so inline scripts and eval stay
// blocked. The adjacent literals join into one string, so each piece needs its trailing space.
const char* const kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "connect-src ipc: http://ipc.localhost; frame-src 'none'; object-src 'none'; base-uri 'self'; "
    "form-action 'none'; media-src 'none'; worker-src 'none'";

// Beyond the policy above, this admits eval and the local ports 1420 (the dev_url set below) and
// 1421.
const char* const kDevContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-eval'; font-src 'self'; connect-src ipc: http://ipc.localhost "
    "http://localhost:1420 ws://localhost:1421; frame-src 'none'; object-src 'none'; base-uri 'self'; "
    "form-action 'none'";

// Copied field by field: a setting added to both types reaches the window only once it is also
// copied here.
WindowSpec MainWindowConfig::window_spec() const {
  WindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = title;
  spec.width = width;
  spec.height = height;
  spec.min_width = min_width;
  spec.min_height = min_height;
  spec.center = center;
  spec.visible = visible;
  spec.focus = focus;
  spec.resizable = resizable;
  spec.decorations = decorations;
  spec.maximized = maximized;
  spec.fullscreen = fullscreen;
  return spec;
}

nlohmann::ordered_json UpdaterSettings::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["endpoints"] = endpoints;
  out["pubkey"] = pubkey;
  return out;
}

// Accepts major.minor.patch with an optional pre-release: "1.2.3-rc.1" gives 1, 2, 3 and "rc.1".
// "1.2", "1.2.3-" and "1.2.3+5" give nullopt.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // A lone 0 is a valid part, but a leading zero is not: "1.0.3" passes, "1.02.3" fails.
    if (p == end || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) return std::nullopt;
    // from_chars takes no sign or space for an unsigned value, and reports a number too large for
    // it as an error.
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) {
    if (*p != '-' || p + 1 == end) return std::nullopt;
    v.pre_release.assign(p + 1, end);
  }
  return v;
}

// The pointer refers into config.windows, so changing that list can invalidate it.
const MainWindowConfig* AppContext::window_config(std::string_view label) const {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Denies by default. A key may occur in several grants: the search goes on past one that lacks the
// window, so their window lists add up.
bool AppContext::command_granted(std::string_view key, std::string_view window_label) const {
  for (const auto& grant : command_access) {
    if (grant.key != key) continue;
    for (const auto& w : grant.windows) {
      if (w == window_label) return true;
    }
  }
  return false;
}

const DefaultWindowIcon& default_window_icon() {
  // A filled shield in the brand's blue on a transparent ground.
  static const DefaultWindowIcon icon = [] {
    DefaultWindowIcon px{};
    for (int y = 0; y < kDefaultIconSide; ++y) {
      for (int x = 0; x < kDefaultIconSide; ++x) {
        double cx = x - 15.5;
        // Half the width narrows by one per row from row 18: 12 there, 10 at row 20, 1 at row 29,
        // where only columns 15 and 16 are filled.
        int half = y < 18 ? 12 : 12 - (y - 18);
        bool inside = y >= 3 && y < 30 && cx > -half && cx < half;
        auto* p = &px[(y * kDefaultIconSide + x) * 4];
        if (inside) {
          p[0] = 0x2f, p[1] = 0x5b, p[2] = 0xd6, p[3] = 0xff;
        }
      }
    }
    return px;
  }();
  return icon;
}

namespace {

// Listing a permission here does not grant its commands; command_granted reads command_access
// alone.
std::vector<PermissionManifest> permission_manifests() {
  return {
      {"autostart", "autostart:default"},       {"core", "core:default"},
      {"core:app", "core:app:default"},         {"core:event", "core:event:default"},
      {"core:image", "core:image:default"},     {"core:menu", "core:menu:default"},
      {"core:path", "core:path:default"},       {"core:resources", "core:resources:default"},
      {"core:tray", "core:tray:default"},       {"core:webview", "core:webview:default"},
      {"core:window", "core:window:default"},   {"notification", "notification:default"},
      {"updater", "updater:default"},
  };
}

// The framework commands our bridge offers a page, granted to the main window only. The
// interface calls only the event subscriptions; no plugin command (updater, autostart,
// notification) is granted.
std::vector<CommandGrant> resolved_command_access() {
  std::vector<CommandGrant> grants;
  for (const char* command : {"listen", "unlisten", "emit", "emit_to"}) {
    // Keys take the form "plugin:event|listen", and callers must pass exactly that to
    // command_granted.
    grants.push_back({std::string("plugin:event|") + command, {"main"}});
  }
  return grants;
}

}  // namespace

AppContext build_app_context(EmbeddedAssetTable assets) {
  AppContext ctx;
  ctx.config.product_name = kProductName;
  ctx.config.version = kAppVersionText;
  ctx.config.identifier = kAppIdentifier;
  ctx.config.windows.push_back(MainWindowConfig{});
  ctx.config.csp = kContentSecurityPolicy;
  ctx.config.dev_csp = kDevContentSecurityPolicy;
  ctx.config.dev_url = "http://localhost:1420/";
  ctx.config.frontend_dist = "../dist";
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
  ctx.config.external_bins = {"binaries/qen-tavik"};
  UpdaterSettings updater{{kStableFeedUrl}, kUpdaterPublicKey};
  ctx.config.plugins = nlohmann::ordered_json::object();
  ctx.config.plugins["updater"] = updater.to_json();
  ctx.assets = std::make_unique<EmbeddedAssetTable>(std::move(assets));
  ctx.package.name = kProductName;
  // An unparsable version text leaves a default SemanticVersion here, while config.version keeps
  // the text as it is.
  ctx.package.version = parse_semantic_version(kAppVersionText).value_or(SemanticVersion{});
  ctx.package.authors = kAppAuthors;
  ctx.package.description = kAppDescription;
  ctx.package.package_name = kPackageName;
  ctx.manifests = permission_manifests();
  ctx.command_access = resolved_command_access();
  // Points at a function-local static, which the context must not free.
  ctx.default_icon = &default_window_icon();
  return ctx;
}

void build_app_context_shim(std::optional<AppContext>* out, EmbeddedAssetTable assets) {
  // The new context is built before emplace destroys one already held, whose window_config
  // pointers then dangle.
  out->emplace(build_app_context(std::move(assets)));
}

}  // namespace tavik
