// The native end of the injected bridge for one web view: a page's {command, args} message is
// checked by the origin policy, handled here (event subscriptions) or handed to the dispatcher,
// and answered with the envelope {"ok":true,"value":...} / {"ok":false,"error":...}. Events go
// to the page's listeners. Each reply is built in the JavaScript context of the message it
// answers (WebKit requires it). Unanswered replies are kept in the platform's ReplyBook, which
// answers them at teardown, so no reply outlives the platform. Main thread only, except that a
// command's resolver may settle from any thread (the answer hops to the main thread).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/main_thread.h"

namespace tavik::gtk {

// One reply WebKit waits for. Owns one reference to the reply and to the message's context,
// both given up on the main thread when the reply is answered (exactly once).
class PendingReply {
 public:
  PendingReply(std::shared_ptr<GtkMainThread> main, WebKitScriptMessageReply* reply, JSCContext* context);
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  // Main thread; the first call answers, later ones do nothing.
  void answer(const std::string& envelope_text);
  bool answered() const { return reply_ == nullptr; }
  const std::shared_ptr<GtkMainThread>& main() const { return main_; }

 private:
  std::shared_ptr<GtkMainThread> main_;
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> js_;
};

// The platform's unanswered replies, kept until answered (main thread only). Owned by the
// platform alone, so it is let go of on the main thread.
class ReplyBook {
 public:
  explicit ReplyBook(std::shared_ptr<GtkMainThread> main) : main_(std::move(main)) {}
  std::shared_ptr<PendingReply> open(WebKitScriptMessageReply* reply, JSCContext* context);
  // Rejects every reply still waiting, as a command dropped without an answer.
  void close_all();

 private:
  std::shared_ptr<GtkMainThread> main_;
  std::vector<std::shared_ptr<PendingReply>> open_;
};

class GtkBridge {
 public:
  // book, content and dispatcher belong to the platform, which outlives every live bridge.
  GtkBridge(ReplyBook& book, const WebContent& content, const CommandHandler& dispatcher)
      : book_(book), content_(content), dispatcher_(dispatcher) {}

  // A message from the page at caller; the reply is answered now or when the command settles.
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply, const CallerWebView& caller);
  // A new page starts: the old page's subscriptions end.
  void forget_listeners() { listeners_.clear(); }
  // Delivers {event, id, payload} to the page's listeners, when the page may hear events.
  void emit(WebKitWebView* view, const CallerWebView& page, const std::string& event, const nlohmann::ordered_json& payload);

 private:
  struct Listener {
    std::uint64_t event_id;
    std::uint64_t handler;
  };
  ReplyBook& book_;
  const WebContent& content_;
  const CommandHandler& dispatcher_;
  std::map<std::string, std::vector<Listener>> listeners_;
  std::uint64_t next_event_id_ = 1;
};

}  // namespace tavik::gtk
