// A command from the page as the web bridge hands it to the dispatcher, and its one-shot resolver.
// Nothing here logs command arguments.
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

#include <nlohmann/json.hpp>

namespace tavik {

// The page a bridge call came from: the window's label and the page's committed address.
struct CallerWebView {
  std::string window_label;
  std::string committed_url;
};

// Where the bridge sends one call, as the origin policy decides it.
enum class BridgeRoute {
  Dispatch,       // an application command: goes to the dispatcher
  EventListen,    // plugin:event|listen, handled by the bridge itself
  EventUnlisten,  // plugin:event|unlisten
  Refuse,
};

struct BridgeDecision {
  BridgeRoute route = BridgeRoute::Refuse;
  std::string refusal;  // the rejection text when refused
};

// Settles one bridge call exactly once; callable from any thread, delivered on the main thread.
// A resolver dropped without an answer rejects the call, so a page never waits forever.
// Values keep their members in the order the writer gave them: replies reach the page unsorted.
class Resolver {
 public:
  // ok: resolve with value; else reject with value (a JSON string for text rejections).
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(nlohmann::ordered_json value = nullptr);
  void reject(const std::string& message);
  void reject_value(nlohmann::ordered_json value);
  bool settled() const { return settled_.load(); }

 private:
  void settle(bool ok, nlohmann::ordered_json value);
  Sink sink_;
  std::atomic<bool> settled_{false};
};

inline constexpr const char* kDroppedCommandMessage = "The command ended without an answer.";

struct CommandInvocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::shared_ptr<Resolver> resolver;
  CallerWebView caller;
};

// The dispatcher: true when it took the command (and will settle it), false when not handled.
using CommandHandler = std::function<bool(CommandInvocation& call)>;

}  // namespace tavik
