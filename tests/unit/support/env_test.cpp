#include <gtest/gtest.h>

#include <cstdlib>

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

// Programs started for the user get the environment without what this process set for its own
// display libraries; a variable the user had set already stays theirs and is passed on.
TEST(ProcessEnvironment, OwnDisplayVariablesStayWithThisProcess) {
  ::setenv("TAVIK_TEST_USERS_DISPLAY_CHOICE", "theirs", 1);
  set_own_display_variable("TAVIK_TEST_USERS_DISPLAY_CHOICE", "ours");
  set_own_display_variable("TAVIK_TEST_OWN_DISPLAY_CHOICE", "ours");
  EXPECT_STREQ(std::getenv("TAVIK_TEST_USERS_DISPLAY_CHOICE"), "theirs");
  EXPECT_STREQ(std::getenv("TAVIK_TEST_OWN_DISPLAY_CHOICE"), "ours");
  const std::vector<std::string> entries = {"HOME=/home/a", "TAVIK_TEST_OWN_DISPLAY_CHOICE=ours",
                                            "TAVIK_TEST_USERS_DISPLAY_CHOICE=theirs",
                                            "TAVIK_TEST_OWN_DISPLAY_CHOICE_TOO=x"};
  EXPECT_EQ(without_own_display_variables(entries),
            (std::vector<std::string>{"HOME=/home/a", "TAVIK_TEST_USERS_DISPLAY_CHOICE=theirs",
                                      "TAVIK_TEST_OWN_DISPLAY_CHOICE_TOO=x"}));
  ::unsetenv("TAVIK_TEST_USERS_DISPLAY_CHOICE");
  ::unsetenv("TAVIK_TEST_OWN_DISPLAY_CHOICE");
}

}  // namespace
}  // namespace tavik
