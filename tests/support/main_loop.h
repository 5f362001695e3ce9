// Drives the default GLib main context from a test until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace tavik::testing {

// Runs the loop until pred holds; the minute's cap only guards against a hang (false then).
template <class Pred>
bool pump_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavik::testing
