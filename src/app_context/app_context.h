// The build-time application context: identity, the one main window's configuration, the two
// content-security policies, bundle and updater settings, the package information, the default
// window icon, the permission tables of the framework's own commands and the embedded assets.
// Built once per desktop process (on its own 8 MiB thread) from literals and build settings;
// read only afterwards, so readers need no lock. Performs no input or output.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/embedded_assets.h"
#include "platform/platform.h"

namespace tavik {

// Constants the program's own code reads directly; the context carries the same values.
inline constexpr const char* kProductName = "QEN Tavik";
inline constexpr const char* kAppVersionText = TAVIK_APP_VERSION;
inline constexpr const char* kAppIdentifier = "org.qen.tavik.desktop";
inline constexpr const char* kAppAuthors = "Quillbrae";
inline constexpr const char* kAppDescription = "Native local-first lifecycle shell for QEN Tavik";
inline constexpr const char* kPackageName = "qen-tavik-desktop";
inline constexpr const char* kStableFeedUrl = TAVIK_UPDATE_FEED_URL;
inline constexpr const char* kUpdaterPublicKey = TAVIK_UPDATER_PUBKEY;

// The custom scheme and host our pages are served from.
inline constexpr const char* kAppScheme = "tavik";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kAppOrigin = "tavik://localhost";

extern const char* const kContentSecurityPolicy;
extern const char* const kDevContentSecurityPolicy;

struct MainWindowConfig {
  std::string label = "main";
  bool create = false;  // set-up opens it, not the framework
  std::string url = "index.html";
  std::string title = kProductName;
  double width = 1180.0, height = 790.0;
  double min_width = 760.0, min_height = 580.0;
  bool center = true, visible = true, focus = true, focusable = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, hidden_title = false, accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool use_https_scheme = false, disable_input_accessory_view = false;
  bool allow_link_preview = true, general_autofill_enabled = true;

  WindowSpec window_spec() const;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  nlohmann::ordered_json to_json() const;  // keys "endpoints" then "pubkey"
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<MainWindowConfig> windows;
  std::string csp;
  std::string dev_csp;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bins;
  nlohmann::ordered_json plugins;  // {"updater": UpdaterSettings}
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct PermissionManifest {
  std::string module;
  std::string default_set;
};

// One framework command the capability grants, with the window labels allowed to call it.
struct CommandGrant {
  std::string key;  // "plugin:<module>|<command>"
  std::vector<std::string> windows;
};

inline constexpr int kDefaultIconSide = 32;
using DefaultWindowIcon = std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4>;

struct AppContext {
  AppConfig config;
  std::unique_ptr<EmbeddedAssetTable> assets;
  const DefaultWindowIcon* default_icon = nullptr;
  PackageInfo package;
  std::vector<PermissionManifest> manifests;
  std::vector<CommandGrant> command_access;

  // The configured window with this label, absent when there is none.
  const MainWindowConfig* window_config(std::string_view label) const;
  // Whether the capability lets a window with this label call a framework command.
  bool command_granted(std::string_view key, std::string_view window_label) const;
};

AppContext build_app_context(EmbeddedAssetTable assets);
// The body of the context thread: builds into *out.
void build_app_context_shim(std::optional<AppContext>* out, EmbeddedAssetTable assets);

const DefaultWindowIcon& default_window_icon();

}  // namespace tavik
