/*
 * Checks how the home and data directories are derived from environment variables held in a map,
 * so the real environment plays no part.
 */
#include <gtest/gtest.h>

#include "platform/app_handle.h"

namespace tavik {
namespace {

TEST(TavikHome, FollowsVariablesByPresence) {
  struct Case {
    MapEnvironment::Vars vars;
    std::string home;
  };
  const Case cases[] = {
      {{{"HOME", "/Users/a"}}, "/Users/a/.qen-tavik"},
      {{}, "./.qen-tavik"},
      {{{"QEN_TAVIK_HOME", "/srv/core-home"}, {"HOME", "/Users/a"}}, "/srv/core-home"},
      {{{"QEN_TAVIK_HOME", ""}, {"HOME", "/Users/a"}}, ""},
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, ".qen-tavik"},
      {{{"USERPROFILE", "/u"}}, "/u/.qen-tavik"},
  };
  // A variable set to empty text still counts as set: an empty HOME gives ".qen-tavik" and keeps
  // USERPROFILE from being consulted.
  for (const auto& c : cases) {
    EXPECT_EQ(tavik_home_dir(MapEnvironment(c.vars)).string(), c.home);
  }
}

TEST(AppDataDir, XdgThenHome) {
  EXPECT_EQ(default_app_data_dir(MapEnvironment({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
            std::filesystem::path("/x/org.qen.tavik.desktop"));
  // A relative XDG_DATA_HOME is ignored and HOME is used instead.
  EXPECT_EQ(default_app_data_dir(MapEnvironment({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            std::filesystem::path("/h/.local/share/org.qen.tavik.desktop"));
  EXPECT_FALSE(default_app_data_dir(MapEnvironment()));
}

}  // namespace
}  // namespace tavik
