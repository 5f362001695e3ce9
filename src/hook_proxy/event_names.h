// Hook event names: the name E an agent gave its event (canonical spelling for the known ones,
// otherwise as written, trimmed) and the key K used for prefix and table tests.
#pragma once

#include <string>
#include <string_view>

namespace tavik::hook_proxy {

std::string hook_event_name_from_payload(std::string_view payload);
std::string hook_event_key(std::string_view event_name);

}  // namespace tavik::hook_proxy
