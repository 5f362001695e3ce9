// The diagnostic log lines a test run wrote under a data directory, parsed.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tavik::testing {

inline std::vector<nlohmann::json> diagnostic_lines(const std::filesystem::path& data_dir) {
  std::vector<nlohmann::json> out;
  const auto log = data_dir / "logs/desktop-startup.jsonl";
  if (!std::filesystem::exists(log)) return out;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace tavik::testing
