// The tray icon and its menu items.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/menu.h"

namespace tavik {

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual PlatformResult<> set_text(const std::string& text) = 0;
  virtual PlatformResult<> set_enabled(bool enabled) = 0;
};

enum class TrayClickKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  TrayClickKind kind = TrayClickKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySpec {
  std::string id;
  std::string title;  // the application's name, as hosts list their items
  std::string tooltip;
  std::vector<std::uint8_t> icon_rgba;  // 64 x 64 RGBA, drawn as a template image
  int icon_size = 64;
  // The full-colour theme icon shown in the template image's place when the theme folder holds it
  // as hicolor/<n>x<n>/apps/<icon_name>.png: it reads on light and dark panels alike. Hosts that
  // ask for a symbolic icon find <icon_name>-symbolic beside it, which they recolour.
  std::string icon_name;
  std::string icon_theme_path;
  std::vector<MenuEntry> entries;
  bool menu_on_left_click = false;
  MenuHandler on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  // Told on the main thread when the tray gives up on being shown (the panel never took the item).
  std::function<void(const PlatformError&)> on_failure;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The item with this identifier, absent when the menu has none.
  virtual std::shared_ptr<TrayItem> item(const std::string& id) = 0;
  virtual PlatformResult<> set_tooltip(const std::string& text) = 0;
  // Whether the icon is on screen now, so the user can reach the menu: a StatusNotifierWatcher
  // took the item and reports a host that shows it, or an XEmbed tray embedded the status icon.
  virtual bool shown() const = 0;
};

}  // namespace tavik
