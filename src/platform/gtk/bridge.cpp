#include "platform/gtk/bridge.h"

#include <optional>
#include <utility>

namespace tavik::gtk {

namespace {

std::string envelope_text(bool ok, const nlohmann::ordered_json& value) {
  // The envelope keeps the reply's member order: the page sees the writer's order.
  nlohmann::ordered_json envelope;
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = value;
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_envelope(const std::shared_ptr<PendingReply>& pending, bool ok, const nlohmann::ordered_json& value) {
  std::string text = envelope_text(ok, value);
  if (pending->main()->is_main_thread()) {
    pending->answer(text);
    return;
  }
  // Once the platform has ended the post fails: its teardown has answered the reply already.
  (void)pending->main()->post([pending, text = std::move(text)] { pending->answer(text); });
}

// The event name and one unsigned number (the handler or the event id) of a subscription call.
std::optional<std::pair<std::string, std::uint64_t>> event_args(const nlohmann::json& args, const char* number_key) {
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string() || !args.contains(number_key) ||
      !args[number_key].is_number_unsigned()) {
    return std::nullopt;
  }
  return std::pair{args["event"].get<std::string>(), args[number_key].get<std::uint64_t>()};
}

}  // namespace

PendingReply::PendingReply(std::shared_ptr<GtkMainThread> main, WebKitScriptMessageReply* reply, JSCContext* context)
    : main_(std::move(main)),
      reply_(webkit_script_message_reply_ref(reply)),
      js_(GObjectPtr<JSCContext>::retain(context)) {}

PendingReply::~PendingReply() {
  // The book keeps every reply until it is answered and answers the rest at teardown, both on
  // the main thread; an unanswered reply let go elsewhere is left to the exiting process.
  if (reply_ != nullptr && main_->is_main_thread()) webkit_script_message_reply_unref(reply_);
}

void PendingReply::answer(const std::string& envelope_text) {
  require_main_thread("a bridge reply");
  if (reply_ == nullptr) return;
  // The value must belong to the message's own context; WebKit replaces its shared context
  // after a while idle, and a value from another context corrupts its string tables.
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(js_.get(), envelope_text.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
  value = {};
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  js_ = {};
}

std::shared_ptr<PendingReply> ReplyBook::open(WebKitScriptMessageReply* reply, JSCContext* context) {
  require_main_thread("the reply book");
  std::erase_if(open_, [](const std::shared_ptr<PendingReply>& p) { return p->answered(); });
  auto pending = std::make_shared<PendingReply>(main_, reply, context);
  open_.push_back(pending);
  return pending;
}

void ReplyBook::close_all() {
  require_main_thread("the reply book");
  const std::string text = envelope_text(false, kDroppedCommandMessage);
  for (auto& pending : std::exchange(open_, {})) pending->answer(text);
}

void GtkBridge::handle_message(JSCValue* message_value, WebKitScriptMessageReply* reply, const CallerWebView& caller) {
  require_main_thread("the bridge");
  auto pending = book_.open(reply, jsc_value_get_context(message_value));
  GCharPtr raw(jsc_value_is_string(message_value) ? jsc_value_to_string(message_value) : nullptr);
  nlohmann::json message = nlohmann::json::parse(raw ? raw.get() : "", nullptr, false);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    send_envelope(pending, false, "The bridge message is not valid.");
    return;
  }
  std::string command = message["command"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  BridgeDecision decision = content_.check_call ? content_.check_call(caller, command)
                                                : BridgeDecision{BridgeRoute::Refuse, "The bridge is not available."};
  switch (decision.route) {
    case BridgeRoute::Refuse:
      send_envelope(pending, false, decision.refusal);
      return;
    case BridgeRoute::EventListen: {
      auto parsed = event_args(args, "handler");
      if (!parsed) {
        send_envelope(pending, false, "invalid args for command plugin:event|listen");
        return;
      }
      std::uint64_t id = next_event_id_++;
      listeners_[parsed->first].push_back({id, parsed->second});
      send_envelope(pending, true, id);
      return;
    }
    case BridgeRoute::EventUnlisten: {
      auto parsed = event_args(args, "eventId");
      if (!parsed) {
        send_envelope(pending, false, "invalid args for command plugin:event|unlisten");
        return;
      }
      std::uint64_t id = parsed->second;
      std::erase_if(listeners_[parsed->first], [id](const Listener& l) { return l.event_id == id; });
      send_envelope(pending, true, nullptr);
      return;
    }
    case BridgeRoute::Dispatch:
      break;
  }
  CommandInvocation call;
  call.command = command;
  call.args = std::move(args);
  call.caller = caller;
  call.resolver = std::make_shared<Resolver>(
      [pending](bool ok, nlohmann::ordered_json value) { send_envelope(pending, ok, value); });
  bool handled = false;
  try {
    handled = dispatcher_ && dispatcher_(call);
  } catch (...) {
    call.resolver->reject("The command failed unexpectedly.");
    return;
  }
  if (!handled) call.resolver->reject("Command " + command + " not found");
}

void GtkBridge::emit(WebKitWebView* view, const CallerWebView& page, const std::string& event,
                     const nlohmann::ordered_json& payload) {
  require_main_thread("the bridge");
  if (!content_.may_receive_events || !content_.may_receive_events(page)) return;  // only our own pages hear events
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  for (const auto& listener : it->second) {
    // Ordered, so a payload reaches the page with its keys in the order it was written.
    nlohmann::ordered_json message = {{"event", event}, {"id", listener.event_id}, {"payload", payload}};
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "handler", "s", std::to_string(listener.handler).c_str());
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    g_variant_dict_insert(&args, "message", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "window.__QEN_TAVIK_BRIDGE__.runCallback(Number(handler), JSON.parse(message));", -1,
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace tavik::gtk
