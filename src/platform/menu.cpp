/*
 * Builds menu entries of the three kinds: each factory starts from a default entry and sets just
 * the fields its kind uses, so the rest keep the header's defaults.
 */
#include "platform/menu.h"


namespace tavik {

MenuEntry MenuEntry::item(std::string id, std::string text, std::string accelerator, bool enabled) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.accelerator = std::move(accelerator);
  e.enabled = enabled;
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::standard_item(StandardItem which, std::string text) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.standard = which;
  e.text = std::move(text);
  return e;
}

}  // namespace tavik
