/*
 * Checks how the hook proxy reads its JSON configuration, which command lines it accepts and how
 * much time it gives an exchange. Parsing yields either a filled configuration or an error code,
 * and the first failed check decides the code, so the order of the checks is tested as well. The
 * command-line match is also tested on configurations built by hand, which keeps the other checks
 * out of the way. The time budget depends on the timeout alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook_proxy/hook_proxy.h"
#include "hook_proxy/proxy_config.h"

namespace tavik::hook_proxy {
namespace {

// Home /h and harness pi agree with the defaults of object_config, so a case that changes one
// argument breaks one thing at a time unless it means to do more.
const std::string kArgs = R"(["tavik","hook","--tavik-home","/h","--harness","pi"])";

// Arguments are raw JSON pasted into the text, so a string has to bring its own quotes: 30 becomes
// a number, while \"30\" becomes a string and a type error.
std::string object_config(const std::string& timeout = "30", const std::string& harness = "\"pi\"",
                          const std::string& home = "\"/h\"", const std::string& args = kArgs,
                          const std::string& frozen = "true") {
  return R"({"python_executable":"/usr/bin/python3","package_root":"/opt/pkg","tavik_home":)" + home +
         R"(,"cli_args":)" + args + R"(,"harness":)" + harness + R"(,"timeout_seconds":)" + timeout +
         R"(,"frozen_launcher":)" + frozen + "}";
}

struct ConfigCase {
  const char* name;
  std::string text;
  // The exact code, compared as a whole.
  const char* error;  // nullptr: accepted
};

// Cases with two faults fix the order. Broken JSON inside an eighth key reports syntax, not shape.
// A launcher that is not frozen is reported before a zero timeout. An unknown harness or an empty
// home also disagrees with cli_args, yet the harness or path error comes first, so the command
// line is compared after both.
TEST(HookProxyConfig, ReadingAndChecksInOrder) {
  const std::vector<ConfigCase> cases = {
      {"object form", object_config(), nullptr},
      {"white space around", " \t\r\n" + object_config() + "\n ", nullptr},
      {"array form", R"(["/p","/r","/h",)" + kArgs + R"(,"pi",30,true])", nullptr},
      {"keys in another order",
       R"({"frozen_launcher":true,"harness":"pi","timeout_seconds":1.5,"cli_args":)" + kArgs +
           R"(,"tavik_home":"/h","package_root":"/r","python_executable":"/p"})",
       nullptr},
      {"timeout 120", object_config("120"), nullptr},
      {"timeout 120.0", object_config("120.0"), nullptr},
      {"smallest positive timeout", object_config("5e-324"), nullptr},
      {"trailing text", object_config() + "x", "config_syntax"},
      {"two values", object_config() + object_config(), "config_syntax"},
      {"byte order mark", "\xEF\xBB\xBF" + object_config(), "config_syntax"},
      {"not json", "tavik", "config_syntax"},
      {"array of six", R"(["/p","/r","/h",)" + kArgs + R"(,"pi",30])", "config_shape"},
      {"array of eight", R"(["/p","/r","/h",)" + kArgs + R"(,"pi",30,true,1])", "config_shape"},
      {"eighth key", object_config().substr(0, object_config().size() - 1) + R"(,"extra":1})", "config_shape"},
      {"key given twice", object_config().substr(0, object_config().size() - 1) + R"(,"harness":"pi"})",
       "config_shape"},
      {"missing key", R"({"python_executable":"/p","package_root":"/r","tavik_home":"/h","cli_args":)" + kArgs +
                          R"(,"harness":"pi","timeout_seconds":30})",
       "config_shape"},
      {"a string", R"("x")", "config_shape"},
      {"timeout as string", object_config("\"30\""), "config_type"},
      {"timeout null", object_config("null"), "config_type"},
      {"harness null", object_config("30", "null"), "config_type"},
      {"cli_args with a number", object_config("30", "\"pi\"", "\"/h\"", R"(["tavik",1])"), "config_type"},
      {"frozen as string", object_config("30", "\"pi\"", "\"/h\"", kArgs, "\"true\""), "config_type"},
      {"frozen false", object_config("30", "\"pi\"", "\"/h\"", kArgs, "false"), "config_not_frozen"},
      {"frozen false wins over a bad timeout", object_config("0", "\"pi\"", "\"/h\"", kArgs, "false"),
       "config_not_frozen"},
      {"timeout just over 120", object_config("120.000001"), "config_timeout"},
      {"timeout zero", object_config("0"), "config_timeout"},
      {"timeout negative zero", object_config("-0.0"), "config_timeout"},
      {"timeout negative", object_config("-1"), "config_timeout"},
      {"timeout beyond a double", object_config("1e400"), "config_syntax"},
      {"harness case", object_config("30", "\"Pi\""), "config_harness"},
      {"harness padded", object_config("30", "\" pi\""), "config_harness"},
      {"harness unknown", object_config("30", "\"claude-code\""), "config_harness"},
      {"home empty", object_config("30", "\"pi\"", "\"\""), "config_path"},
      {"home relative", object_config("30", "\"pi\"", "\"h\""), "config_path"},
      {"cli_args for another home", object_config("30", "\"pi\"", "\"/other\""), "config_cli_args"},
      {"escaped key and harness",
       R"({"python_executable":"/p","package_root":"/r","tavik_h\u006fme":"/h","cli_args":)" + kArgs +
           R"(,"h\u0061rness":"p\u0069","timeout_seconds":30,"frozen_launcher":true})",
       nullptr},
      {"timeout as a whole number beyond 64 bits", object_config("18446744073709551616"), "config_timeout"},
      {"broken JSON inside an eighth key", object_config().substr(0, object_config().size() - 1) + R"(,"x":{"y":[1,]}})",
       "config_syntax"},
      {"unknown key given twice instead of one",
       R"({"python_executable":"/p","package_root":"/r","tavik_home":"/h","cli_args":)" + kArgs +
           R"(,"harness":"pi","x":1,"x":2})",
       "config_shape"},
      {"lone surrogate in a path", object_config("30", "\"pi\"", "\"/h\\ud800\""), "config_syntax"},
      {"nested array in cli_args", object_config("30", "\"pi\"", "\"/h\"", R"([["tavik"]])"), "config_type"},
      {"empty cli_args", object_config("30", "\"pi\"", "\"/h\"", "[]"), "config_cli_args"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    const auto config = parse_proxy_config(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(config.has_value()) << config.error().code;
    } else {
      // Stops the test here, because error() may not be read from a result that holds a value.
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().code, c.error);
    }
  }
}

// The array form has no names, so position alone decides the field. Distinct values for the two
// program paths and the home would reveal a swap. The frozen flag is not compared, since a
// configuration that parsed must have had it true.
TEST(HookProxyConfig, ReadsEveryField) {
  const auto config = parse_proxy_config(R"(["/p","/r","/h",)" + kArgs + R"(,"pi",2.5,true])");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->python_executable, "/p");
  EXPECT_EQ(config->package_root, "/r");
  EXPECT_EQ(config->tavik_home, "/h");
  EXPECT_EQ(config->cli_args.size(), 6u);
  EXPECT_EQ(config->harness, "pi");
  // A fractional timeout has to survive as it is, without rounding to whole seconds.
  EXPECT_EQ(config->timeout_seconds, 2.5);
}

// After the six required elements come --home and --workspace in either order, each at most once
// and each followed by an absolute path. --json may follow once, as the very last element.
TEST(HookProxyConfig, CliArgsMatch) {
  const std::vector<std::string> base = {"tavik", "hook", "--tavik-home", "/h", "--harness", "kimi"};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool match;
  };
  // In "flag whose value is json" the text --json is taken as the value of --home and fails as it
  // is not an absolute path. In "json in the middle" the pair itself is good, but nothing may come
  // after --json.
  const std::vector<Case> cases = {
      {"required six alone", {}, true},
      {"json only", {"--json"}, true},
      {"home, workspace, json", {"--home", "/x", "--workspace", "/y", "--json"}, true},
      {"workspace before home", {"--workspace", "/y", "--home", "/x"}, true},
      {"home twice", {"--home", "/x", "--home", "/y"}, false},
      {"relative value", {"--home", "relative"}, false},
      {"empty value", {"--home", ""}, false},
      {"json in the middle", {"--json", "--home", "/x"}, false},
      {"flag without value", {"--home"}, false},
      {"flag whose value is json", {"--home", "--json"}, false},
      {"unknown flag", {"--other", "/x"}, false},
      {"json twice", {"--json", "--json"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the fields the match needs are set. Parsing is bypassed, so a failure here comes from
    // the match alone.
    ProxyConfig config;
    config.tavik_home = "/h";
    config.harness = "kimi";
    config.cli_args = base;
    config.cli_args.insert(config.cli_args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(hook_cli_args_match(config), c.match);
  }
}

TEST(HookProxyConfig, CliArgsRequiredElements) {
  const std::vector<std::string> base = {"tavik", "hook", "--tavik-home", "/h", "--harness", "kimi"};
  ProxyConfig config;
  config.tavik_home = "/h";
  config.harness = "kimi";
  // Drops the last element and leaves five, which must be refused without reading a sixth.
  config.cli_args = {base.begin(), base.end() - 1};
  EXPECT_FALSE(hook_cli_args_match(config)) << "fewer than six";
  // Each required element is tried one character too long and one too short, for example tavikx
  // and tavi, so a comparison by prefix would fail in one direction or the other. For the home,
  // /hx and / are still absolute paths, but not the configured one.
  for (std::size_t i = 0; i < base.size(); ++i) {
    SCOPED_TRACE(i);
    config.cli_args = base;
    config.cli_args[i] += "x";
    EXPECT_FALSE(hook_cli_args_match(config));
    // Cut from base, not from the current element, which still carries the added x.
    config.cli_args[i] = base[i].substr(0, base[i].size() - 1);
    EXPECT_FALSE(hook_cli_args_match(config));
  }
}

// Half of the timeout, held between 50 ms and 5 s. A timeout of 4 s gives 2 s; 0.01 s would give 5
// ms and is raised to 50 ms; 120 s would give 60 s and is lowered to 5 s. At 0.1 s and 10 s the
// half falls exactly on a bound.
TEST(HookProxyConfig, ExchangeBudgetIsHalfTheTimeoutWithinBounds) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<double, std::chrono::nanoseconds>> cases = {
      {0.01, milliseconds(50)}, {0.1, milliseconds(50)}, {0.5, milliseconds(250)},
      {4, milliseconds(2000)},  {10, milliseconds(5000)}, {120, milliseconds(5000)},
  };
  for (const auto& [timeout, budget] : cases) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(exchange_budget(timeout), budget);
  }
}

}  // namespace
}  // namespace tavik::hook_proxy
