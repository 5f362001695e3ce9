/*
 * Copies the scheme, origin and icon into the result, while the file and call callbacks hold a
 * reference to the context and read its assets and policy again on each request. The origin
 * decisions themselves are left to the bridge's policy functions.
 */
#include "desktop/web_content.h"

#include "bridge/origin_policy.h"

namespace tavik {

gtk::WebContent app_web_content(const AppContext& context) {
  gtk::WebContent content;
  content.scheme = kAppScheme;
  content.origin = kAppOrigin;
  content.file = [&context](std::string_view path) -> std::optional<gtk::ServedFile> {
    // Having no asset store and having no such path give the same empty answer, so the backend
    // sees one kind of miss.
    if (!context.assets) return std::nullopt;
    auto body = context.assets->get(path);
    if (!body) return std::nullopt;
    gtk::ServedFile file{std::move(*body), std::string(asset_mime_type(path)), context.config.csp};
    for (const auto& hash : context.assets->script_hashes(path)) file.content_security_policy += " " + hash;
    return file;
  };
  content.is_own_page = [](std::string_view url) { return is_app_page_url(url); };
  content.check_call = [&context](const CallerWebView& caller, std::string_view command) {
    return check_bridge_call(caller, command, context);
  };
  content.may_receive_events = [](const CallerWebView& page) { return may_receive_events(page); };
  if (context.default_icon) {
    content.icon_rgba.assign(context.default_icon->begin(), context.default_icon->end());
    content.icon_side = kDefaultIconSide;
  }
  return content;
}

}  // namespace tavik
