// Menu entries and the application menu.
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

namespace tavik {

enum class StandardItem { None, About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

// One record serves all three kinds: kind tells which other fields count, so it must be set along
// with them, as the factories below do.
struct MenuEntry {
  enum class Kind { Item, Separator, Standard };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+W" form; empty: none
  bool enabled = true;
  // The factories leave this at None except for a Standard entry.
  StandardItem standard = StandardItem::None;

  // With the defaults the entry is enabled and has no shortcut.
  static MenuEntry item(std::string id, std::string text, std::string accelerator = {},
                        bool enabled = true);
  static MenuEntry separator();
  // An empty text stays empty in the entry; no label is filled in here.
  static MenuEntry standard_item(StandardItem which, std::string text = {});
};

struct Submenu {
  std::string text;
  std::vector<MenuEntry> entries;
};

// What the standard About item shows.
struct AboutInfo {
  std::string name, version, authors, description;
};

struct AppMenu {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

}  // namespace tavik
