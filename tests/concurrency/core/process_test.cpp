// Runs of the Core runner share nothing: several at once on different threads, each with its own
// readers, while the selected-runtime slot is read and replaced.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/discovery.h"
#include "core/process.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(CoreRunnerConcurrency, ParallelRunsKeepTheirOwnOutput) {
  testing::TempDir dir;
  auto core = dir / "core";
  testing::write_file(core, "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' \"$1\"\necho \"$1\" >&2\n", 0700);
  MapEnvironment env(MapEnvironment::Vars{{"PATH", "/usr/bin:/bin"}});
  CoreRunSettings settings;
  settings.env = &env;
  settings.timing.poll_interval = 2ms;

  constexpr int kRuns = 6;
  std::vector<std::string> outputs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      std::string letter(1, static_cast<char>('a' + i));
      auto result = run_core_command(core, {letter}, 30s, {}, settings);
      if (result && result->stderr_bytes == letter + "\n") outputs[i] = result->stdout_bytes;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      set_selected_core_path(dir / std::to_string(i));
      (void)selected_core_path();
    }
    reset_selected_core_path_for_tests();
  });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(outputs[i], std::string(100000, static_cast<char>('a' + i))) << i;
  }
}

}  // namespace
}  // namespace tavik
