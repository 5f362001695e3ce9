// Small records and readers shared by the start-up road's tests.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract.h"
#include "support/test_support.h"

namespace tavik::testing {

inline CoreBootstrap bootstrap_of(std::string version) {
  CoreBootstrap b;
  b.schema = kBootstrapSchema;
  b.core_version = std::move(version);
  return b;
}

// One parsed object per line; empty when the file does not exist.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

inline std::filesystem::path diagnostic_log_in(const std::filesystem::path& data_dir) {
  return data_dir / "logs" / "desktop-startup.jsonl";
}

}  // namespace tavik::testing
