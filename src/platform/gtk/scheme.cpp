/*
 * Answers requests on the custom scheme from memory. Registration hands WebKit a bare pointer to
 * the content, and serve reads it back on each request: it checks the full URI, looks up the path,
 * then wraps the found bytes in a stream and a response with headers. Each request is finished
 * exactly once, with an error or with that response.
 */
#include "platform/gtk/scheme.h"

#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_thread.h"

namespace tavik::gtk {

namespace {

void serve(WebKitURISchemeRequest* request, const WebContent& content) {
  require_main_thread("the scheme handler");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A null or empty path becomes "/", and "/" becomes "/index.html"; a path such as "/docs/" goes
  // to the lookup unchanged.
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (path == "/") path = "/index.html";
  std::optional<ServedFile> file;
  // One host serves everything: another host on our scheme is another origin and gets nothing.
  if (uri != nullptr && content.is_own_page && content.is_own_page(uri) && content.file) file = content.file(path);
  // A null URI, an unset callback, a foreign page and a failed lookup all end here with the same
  // error.
  if (!file) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The stream can be read after this function returns, so the body moves to a heap vector that
  // the GBytes deletes with its last reference.
  auto* data = new std::vector<std::uint8_t>(std::move(file->body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      data->data(), data->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, data));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  // The length comes from the GBytes because file->body has been moved from.
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // Setting the headers replaces all of them, the content type included: it goes on the object.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, file->mime_type.c_str(), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", file->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const WebContent& content) {
  // The null destroy notify leaves content with the caller; the handler casts the pointer back to
  // const.
  webkit_web_context_register_uri_scheme(
      context, content.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { serve(request, *static_cast<const WebContent*>(data)); },
      const_cast<WebContent*>(&content), nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, content.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, content.scheme.c_str());
}

}  // namespace tavik::gtk
