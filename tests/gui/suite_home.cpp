// The GUI suite's own home. The web views and GTK windows its cases open in this process keep their
// files in the user's folders: WebKit its caches and website data under the program's name
// (~/.cache/gui_tests, ~/.local/share/gui_tests), GLib's settings backend dconf's files. So each
// process of the suite runs with HOME and the XDG folders in a temporary folder of its own, set
// before the first case reads them and removed when the cases are done; the programs the cases
// start inherit it. The display's authority stays readable where it was found in the old home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

class SuiteHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    const fs::path home = dir_->path() / "home";
    if (const char* old = std::getenv("HOME"); old != nullptr && std::getenv("XAUTHORITY") == nullptr) {
      const fs::path authority = fs::path(old) / ".Xauthority";
      if (fs::exists(authority)) ::setenv("XAUTHORITY", authority.c_str(), 1);
    }
    const std::pair<const char*, fs::path> folders[] = {{"HOME", home},
                                                        {"XDG_CONFIG_HOME", home / ".config"},
                                                        {"XDG_DATA_HOME", home / ".local/share"},
                                                        {"XDG_STATE_HOME", home / ".local/state"},
                                                        {"XDG_CACHE_HOME", home / ".cache"}};
    for (const auto& [name, path] : folders) {
      fs::create_directories(path);
      ::setenv(name, path.c_str(), 1);
    }
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<testing::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kSuiteHome = ::testing::AddGlobalTestEnvironment(new SuiteHome);

}  // namespace
}  // namespace tavik
