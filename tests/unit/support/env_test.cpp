#include <gtest/gtest.h>

#include "support/env.h"

namespace tavik {
namespace {

TEST(MapEnvironment, CopiesAndOverrides) {
  MapEnvironment base(MapEnvironment::Vars{{"HOME", "/home/a"}, {"PATH", "/bin"}});
  auto copy = MapEnvironment::copy_of(base);
  copy.set("HOME", "/home/b");
  copy.unset("PATH");
  EXPECT_EQ(base.get("HOME"), "/home/a");
  EXPECT_EQ(copy.get("HOME"), "/home/b");
  EXPECT_FALSE(copy.get("PATH"));
  EXPECT_EQ(copy.entries(), std::vector<std::string>{"HOME=/home/b"});
}

TEST(ProcessEnvironment, ValueWithEqualsSignKeepsIt) {
  auto env = MapEnvironment::copy_of(MapEnvironment(MapEnvironment::Vars{{"A", "x=y"}}));
  EXPECT_EQ(env.get("A"), "x=y");
}

}  // namespace
}  // namespace tavik
