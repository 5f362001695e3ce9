// Who may call what over the web bridge, decided from the calling page's committed address and
// its window: only our own pages (tavik://localhost/) in the main window may call native
// commands; framework commands are limited to what the application context grants. A pure
// function, so the backend and the tests share one rule.
#pragma once

#include <string>
#include <string_view>

#include "app_context/app_context.h"
#include "platform/platform.h"

namespace tavik {

// True for an address of our own interface: scheme "tavik", host exactly "localhost", no user
// information and no port (the address as the web view reports it).
bool is_app_page_url(std::string_view url);

inline constexpr const char* kBridgeOriginRefusal = "This page may not call QEN Tavik Desktop commands.";

BridgeDecision check_bridge_call(const CallerWebView& caller, std::string_view command, const AppContext& context);

// Whether an event may be delivered to a page at this committed address.
bool may_receive_events(const CallerWebView& page);

}  // namespace tavik
