/*
 * Four writers replace one preferences file while a reader loads it in a loop; a failed write or
 * load is counted, and the file left at the end must come from a single writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "records/preferences.h"
#include "support/test_support.h"

namespace tavik {
namespace {

// Writers share one temporary file name; readers must only ever see a whole file.
TEST(PreferencesWriters, NeverTearTheFile) {
  tavik::testing::TempDir home;
  AppHandle app;
  app.data_dir = home.path();
  // Puts a first file in place, so the reader does not start without one.
  ASSERT_TRUE(write_preferences_file(app, {}));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      DesktopPreferences prefs;
      // Lengths are 50, 450, 850 and 1250, each of one letter, so mixed text from two writers
      // would show.
      prefs.update_channel = std::string(static_cast<std::size_t>(50 + w * 400), static_cast<char>('a' + w));
      for (int i = 0; i < 100; ++i) {
        prefs.launch_at_login = (i % 2) == 0;
        if (!write_preferences_file(app, prefs)) failures.fetch_add(1);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      if (!load_stored_preferences(app)) failures.fetch_add(1);
    }
  });
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader keeps loading until the last write.
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  const auto last = load_stored_preferences(app);
  ASSERT_TRUE(last);
  const std::string& channel = last->preferences.update_channel;
  EXPECT_EQ(channel.find_first_not_of(channel[0]), std::string::npos);
}

}  // namespace
}  // namespace tavik
