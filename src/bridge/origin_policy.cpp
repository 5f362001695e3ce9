/*
 * Decides from a page's window label and committed address whether it may talk to native code. The
 * page is checked first and the command second, so a granted plugin command is still refused to a
 * foreign page.
 */
#include "bridge/origin_policy.h"

namespace tavik {

bool is_app_page_url(std::string_view url) {
  constexpr std::string_view kPrefix = "tavik://localhost";
  if (url.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = url.substr(kPrefix.size());
  // "tavik://localhost" alone or followed by the path: anything else (":port", ".other", "@host")
  // names another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Also the gate for calls in check_bridge_call, so loosening it opens both directions.
bool may_receive_events(const CallerWebView& page) {
  return page.window_label == "main" && is_app_page_url(page.committed_url);
}

BridgeDecision check_bridge_call(const CallerWebView& caller, std::string_view command, const AppContext& context) {
  if (!may_receive_events(caller)) return {BridgeRoute::Refuse, kBridgeOriginRefusal};
  if (command.starts_with("plugin:")) {
    if (!context.command_granted(command, caller.window_label)) {
      return {BridgeRoute::Refuse, "The command " + std::string(command) + " is not allowed."};
    }
    if (command == "plugin:event|listen") return {BridgeRoute::EventListen, {}};
    if (command == "plugin:event|unlisten") return {BridgeRoute::EventUnlisten, {}};
    // Reached by a plugin command that is granted but has no route here.
    return {BridgeRoute::Refuse, std::string(command) + " is not available in QEN Tavik Desktop."};
  }
  return {BridgeRoute::Dispatch, {}};
}

}  // namespace tavik
