// The baseline: the least a WebKitGTK window needs to show the same embedded page from the same
// scheme (our asset table, decoded per request, with the same policy header), reporting its first
// paint the same way as the application does. Usage: startup_bare_window [--our-settings] [address],
// by default our start-up page with WebKit's default settings; the bench hands it the Core's
// dashboard address too, and with --our-settings the process and the web view carry exactly what
// ours do (hardware acceleration never among it), the anchor of the application's idle memory.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "app_context/app_context.h"
#include "platform/gtk/view_settings.h"

namespace {

const tavik::EmbeddedAssetTable& table() {
  static const tavik::EmbeddedAssetTable t = tavik::EmbeddedAssetTable::from_static_data();
  return t;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  auto body = table().get(path);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* data = new std::vector<std::uint8_t>(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, std::string(tavik::asset_mime_type(path)).c_str(), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", tavik::kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

constexpr const char* kPaintScript = R"JS((() => {
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
      window.webkit.messageHandlers.tavikPaint.postMessage(String(performance.now()))));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", report, { once: true });
  else report();
})();)JS";

}  // namespace

int main(int argc, char** argv) {
  const bool our_settings = argc > 1 && std::strcmp(argv[1], "--our-settings") == 0;
  if (our_settings) {
    --argc;
    ++argv;
    tavik::gtk::configure_process_before_display();
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tavik", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  static bool reported = false;
  g_signal_connect(content, "script-message-received::tavikPaint", G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     if (reported) return;
                     reported = true;
                     std::fprintf(stderr, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT=1\n");
                     std::fflush(stderr);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "tavikPaint");
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  if (our_settings) tavik::gtk::configure_view_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 790);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "tavik://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
