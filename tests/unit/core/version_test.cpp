/*
 * Checks the version parser, the ordering of parsed versions and the helper that splits a marker
 * from its number. Two notations are read, SemVer such as 3.1.0-alpha.2 and the short Python style
 * such as 3.1.0a2, and both print in the SemVer form. Ordering tests rely on the parser, so a
 * parsing error shows up there as a failed assertion too.
 */
#include <gtest/gtest.h>

#include "core/version.h"

namespace tavik {
namespace {

TEST(CoreVersionParse, ReadsBothNotations) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: not a version
  };
  // The short forms a, b, rc and .dev become pre-release identifiers, but .post becomes build
  // metadata: 3.1.0.post1+build_2 gives 3.1.0+post.1.build.2. Leading zeros are refused in the
  // core numbers and in numeric pre-release identifiers, yet kept in build ones. The last two rows
  // sit on either side of the 64-bit limit: the largest value parses, one more is refused instead
  // of wrapping.
  const Case cases[] = {
      {"3.1.0", "3.1.0"},
      {"v3.1.0", "3.1.0"},
      {"  3.1.0 \n", "3.1.0"},
      {"\u00a03.1.0\u3000", "3.1.0"},
      {"V3.1.0", nullptr},
      {"vv3.1.0", nullptr},
      {"", nullptr},
      {" \t\n", nullptr},
      {"v", nullptr},
      {"1!3.1.0", nullptr},
      {"3.1.0+a!b", nullptr},
      {"3.1", nullptr},
      {"3.1.0.4", nullptr},
      {"03.1.0", nullptr},
      {"3.01.0", nullptr},
      {"3.1.0a", nullptr},
      {"3.1.0alpha1", nullptr},
      {"3.1.0A1", nullptr},
      {"3.1.0c1", nullptr},
      {"3.1.0rc1.post2", nullptr},
      {"3.1.0a1.dev2", nullptr},
      {"3.1.0-rc1.post2", "3.1.0-rc1.post2"},
      {"3.1.0-alpha.2", "3.1.0-alpha.2"},
      {"3.1.0a2", "3.1.0-alpha.2"},
      {"3.1.0b1", "3.1.0-beta.1"},
      {"3.1.0rc3", "3.1.0-rc.3"},
      {"3.1.0.dev4", "3.1.0-dev.4"},
      {"3.1.0.post1", "3.1.0+post.1"},
      {"3.1.0.post01", "3.1.0+post.01"},
      {"3.1.0a01", nullptr},
      {"3.1.0.post1+build_2", "3.1.0+post.1.build.2"},
      {"3.1.0+local_build", "3.1.0+local.build"},
      {"3.1.0+abc_def", "3.1.0+abc.def"},
      {"3.1.0+abc-def", "3.1.0+abc-def"},
      {"3.1.0+", nullptr},
      {"+3.1.0", nullptr},
      {"3.1.0+a b", nullptr},
      {"3.1.0rc2+local-build", "3.1.0-rc.2+local.build"},
      {"3.1.0-", nullptr},
      {"3.1.0-alpha..1", nullptr},
      {"3.1.0-01", nullptr},
      {"3.1.0+01", "3.1.0+01"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", nullptr},
  };
  for (const auto& c : cases) {
    const auto version = parse_core_version(c.text);
    if (c.expected == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which means a version
      // exists to be dereferenced.
      EXPECT_FALSE(version) << c.text << " gave " << version->to_string();
    } else {
      ASSERT_TRUE(version) << c.text;
      EXPECT_EQ(version->to_string(), c.expected) << c.text;
    }
  }
}

TEST(CoreVersionParse, KeepsIdentifiers) {
  const auto version = parse_core_version("3.1.0a2");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 3u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"alpha", "2"}));
  EXPECT_EQ(version->pre_release_text(), "alpha.2");
  EXPECT_TRUE(version->build.empty());
}

TEST(CoreVersionOrder, AscendingChains) {
  // Numeric identifiers compare as numbers, so a2 comes before a10. Words compare as text, which
  // puts dev between beta and rc, and "rc" before "rc1" in the pair 3.1.0rc1 and 3.1.0-rc1. Build
  // metadata counts as well, unlike in SemVer precedence, so that a post release ranks above its
  // base version.
  const std::vector<std::vector<const char*>> chains = {
      {"3.1.0a2", "3.1.0b1", "3.1.0.dev4", "3.1.0rc1", "3.1.0", "3.1.0.post1"},
      {"3.1.0a2", "3.1.0a10"},
      {"3.1.0.post2", "3.1.0.post10"},
      {"3.1.0.post9", "3.1.1a1"},
      {"3.1.0rc1", "3.1.0-rc1"},
      {"3.1.0", "3.1.0+post.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"2.9.9", "3.0.0-alpha", "3.0.0", "3.0.1", "3.1.0", "10.0.0"},
      {"3.0.0+1", "3.0.0+1.a", "3.0.0+2", "3.0.0+a"},
  };
  for (const auto& chain : chains) {
    // Only neighbours are compared; the bound i + 1 also keeps an empty chain from underflowing.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const auto lower = parse_core_version(chain[i]);
      const auto upper = parse_core_version(chain[i + 1]);
      ASSERT_TRUE(lower && upper) << chain[i] << " " << chain[i + 1];
      EXPECT_LT(*lower, *upper) << chain[i] << " < " << chain[i + 1];
      EXPECT_GT(*upper, *lower);
      EXPECT_NE(*lower, *upper);
    }
  }
}

TEST(CoreVersionOrder, EqualOnlyWhenEverythingIs) {
  EXPECT_EQ(*parse_core_version("3.1.0a2"), *parse_core_version("3.1.0-alpha.2"));
  EXPECT_EQ(*parse_core_version("v3.1.0"), *parse_core_version("3.1.0"));
  // Leading zeros are allowed in build identifiers; the texts still tell them apart.
  EXPECT_NE(*parse_core_version("3.1.0+post.01"), *parse_core_version("3.1.0+post.1"));
}

TEST(StripNumberedSuffix, MarkerThenDigitsOnly) {
  struct Case {
    const char* text;
    const char* marker;
    std::optional<std::string> digits;
  };
  // The whole rest after the marker must be digits, and at least one. They are returned as text,
  // so ".post007" keeps its zeros.
  const Case cases[] = {
      {"rc12", "rc", "12"}, {"rc", "rc", std::nullopt},  {"rc1x", "rc", std::nullopt},
      {".post007", ".post", "007"}, {"a1", "rc", std::nullopt}, {"rc-1", "rc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_numbered_suffix(c.text, c.marker), c.digits) << c.text;
}

}  // namespace
}  // namespace tavik
