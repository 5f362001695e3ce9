/*
 * Appends diagnostic events from four threads, then reads the log back and checks that each line
 * parses as JSON and that the sequence numbers run on without gap or repeat.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/diagnostics.h"
#include "support/test_support.h"

namespace tavik {
namespace {

// Appenders on many threads: every event lands as one whole line, in sequence order.
TEST(DiagnosticAppenders, LinesFollowTheSequence) {
  // The sequence is kept outside the AppHandle, so it is reset first for this log to start at 1.
  reset_diagnostic_state();
  tavik::testing::TempDir home;
  MapEnvironment env;
  AppHandle app;
  app.version = "1.0.0";
  app.data_dir = home.path();
  app.env = &env;
  constexpr int kThreads = 4;
  constexpr int kEvents = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, t] {
      for (int i = 0; i < kEvents; ++i) {
        append_diagnostic_event(app, {.event = "worker", .outcome = (i % 7 == 0) ? "failed" : "succeeded",
                                      .code = "code_" + std::to_string(t), .detail = std::string(300, 'd')});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream in(tavik::testing::read_file(home.path() / "logs" / "desktop-startup.jsonl"));
  std::uint64_t expected = 1;
  for (std::string line; std::getline(in, line); ++expected) {
    const auto event = nlohmann::json::parse(line);
    EXPECT_EQ(event["sequence"].get<std::uint64_t>(), expected);
  }
  // After 4 * 50 = 200 lines expected stands at 201, so lines missing at the end show here.
  EXPECT_EQ(expected - 1, static_cast<std::uint64_t>(kThreads * kEvents));
  ASSERT_TRUE(last_support_code());
  // Which thread comes last is not fixed, so only the prefix is checked.
  EXPECT_TRUE(last_support_code()->starts_with("code_"));
  reset_diagnostic_state();
}

}  // namespace
}  // namespace tavik
