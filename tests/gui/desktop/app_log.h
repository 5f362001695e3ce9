// What the end-to-end cases read of an application they started as a process: files it or its
// Core write (absent reads as empty), its diagnostic log as JSON lines, and a wait on either.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tavik::testing {

inline std::string text_of(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

// Every line of the file that parses as a JSON object, in order.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  const std::string all = text_of(path);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    auto line = nlohmann::json::parse(all.substr(start, end - start), nullptr, false);
    if (line.is_object()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// Waits for a condition an application reaches in its own time; the cap only keeps a broken
// build from hanging the suite.
inline bool eventually_within(const std::function<bool()>& pred, std::chrono::seconds cap = std::chrono::seconds(120)) {
  return eventually(pred, cap);
}

}  // namespace tavik::testing
