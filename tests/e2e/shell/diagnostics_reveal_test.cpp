// The log reveal: the file manager over D-Bus, then the folder through xdg-open, each program a
// real process with a bounded wait; and the command's answers and log lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/diagnostics.h"
#include "shell/diagnostics_reveal.h"
#include "support/test_support.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// A stand-in program that records its arguments, one per line, and exits with `code`.
std::filesystem::path fake_program(const TempDir& dir, const std::string& name, int code, bool hang = false) {
  const auto path = dir / name;
  // The arguments are written before the sleep, so a program that is killed while hanging still
  // leaves its record. The redirection surrounds the whole loop and creates the file even when
  // there are no arguments.
  write_file(path,
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / (name + ".args")).string() +
                 "'\n" + (hang ? "sleep 30\n" : "") + "exit " + std::to_string(code) + "\n",
             0700);
  return path;
}

// An empty optional means the program never ran, which differs from a run without arguments.
std::optional<std::string> args_of(const TempDir& dir, const std::string& name) {
  if (!std::filesystem::exists(dir / (name + ".args"))) return std::nullopt;
  return testing::read_file(dir / (name + ".args"));
}

TEST(RevealInFileManager, AsksTheFileManagerThenFallsBackToTheFolder) {
  struct Case {
    const char* name;
    std::optional<int> gdbus, dbus_send, xdg_open;  // absent: the program does not exist
    bool gdbus_hangs = false;
    RevealStatus status;
    const char* ran_last;
  };
  // A program that is missing, fails or hangs passes the turn to the next one. In the hanging case
  // gdbus would sleep 30 s, dbus-send is absent, and xdg-open gives the answer. Rejected needs at
  // least one program that ran and refused; NotStarted means none could be started.
  const std::vector<Case> cases = {
      {"gdbus answers", 0, 0, 0, false, RevealStatus::Revealed, "gdbus"},
      {"gdbus fails, dbus-send answers", 1, 0, 0, false, RevealStatus::Revealed, "dbus-send"},
      {"no D-Bus tools, xdg-open opens the folder", std::nullopt, std::nullopt, 0, false, RevealStatus::Revealed,
       "xdg-open"},
      {"gdbus hangs past the bound", 0, std::nullopt, 0, true, RevealStatus::Revealed, "xdg-open"},
      {"everything refuses", 1, 1, 4, false, RevealStatus::Rejected, "xdg-open"},
      {"nothing can start", std::nullopt, std::nullopt, std::nullopt, false, RevealStatus::NotStarted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The default paths do not exist, so a program the case leaves out cannot start, and the
    // machine's real tools are never used.
    RevealPrograms programs{dir / "none-gdbus", dir / "none-dbus-send", dir / "none-xdg-open", 300ms, 5ms};
    if (c.gdbus) programs.gdbus = fake_program(dir, "gdbus", *c.gdbus, c.gdbus_hangs);
    if (c.dbus_send) programs.dbus_send = fake_program(dir, "dbus-send", *c.dbus_send);
    if (c.xdg_open) programs.xdg_open = fake_program(dir, "xdg-open", *c.xdg_open);
    // The space, comma and quotes in the folder name would break the D-Bus arguments if the path
    // went in unescaped. The folder is not created; the programs only receive its name.
    const auto log = dir / "my logs, 'quoted'" / "desktop-startup.jsonl";
    auto result = reveal_in_file_manager(log, MapEnvironment{}, programs);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.command.find(log.parent_path().string()), std::string::npos) << "never the real path";
    const std::string last = c.ran_last;
    if (last == "gdbus") {
      // The quoted list is one argument in gdbus's text format. The empty line at the end is the
      // last argument, an empty string.
      EXPECT_EQ(*args_of(dir, "gdbus"),
                "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
                "--method\norg.freedesktop.FileManager1.ShowItems\n['" + file_uri(log) + "']\n\n");
      EXPECT_FALSE(args_of(dir, "xdg-open"));
    } else if (last == "dbus-send") {
      // dbus-send splits an array value at commas, so the address must carry a comma as %2C to
      // remain one element.
      EXPECT_EQ(*args_of(dir, "dbus-send"),
                "--session\n--print-reply\n--dest=org.freedesktop.FileManager1\n/org/freedesktop/FileManager1\n"
                "org.freedesktop.FileManager1.ShowItems\narray:string:" + file_uri(log) + "\nstring:\n");
      EXPECT_FALSE(args_of(dir, "xdg-open"));
    } else if (last == "xdg-open") {
      // xdg-open gets the folder as a plain path, not the log file and not an address.
      EXPECT_EQ(*args_of(dir, "xdg-open"), log.parent_path().string() + "\n");
    }
  }
}

// Slashes stay, while quotes, commas and the percent sign itself are escaped. Text beyond ASCII is
// escaped byte by byte: the two UTF-8 bytes of é become %C3%A9.
TEST(RevealInFileManager, TheFileAddressNeedsNoQuotingAndHasNoComma) {
  EXPECT_EQ(file_uri("/home/a b/x,y'z\"%/log.jsonl"), "file:///home/a%20b/x%2Cy%27z%22%25/log.jsonl");
  EXPECT_EQ(file_uri("/tmp/caf\xc3\xa9"), "file:///tmp/caf%C3%A9");
}

// Sets up an application whose data directory does not exist yet, so a test can see the command
// create the log. The real reveal is replaced by a function that notes the file it was asked for
// and returns a chosen status.
class RevealCommandTest : public ::testing::Test {
 protected:
  RevealCommandTest() {
    // The last support code is kept outside the fixture, so a code from an earlier test would
    // otherwise show up here.
    reset_diagnostic_state();
    env.set("HOME", dir.path().string());
    app.version = "3.0.96";
    app.data_dir = dir / "data";
    app.env = &env;
  }
  std::vector<json> lines() const { return testing::read_json_lines(testing::diagnostic_log_in(dir / "data")); }
  // The returned function writes to this fixture's revealed field and must not outlive it.
  RevealSeam answering(RevealStatus status) {
    return [this, status](const std::filesystem::path& file, const Environment&) {
      revealed = file;
      return RevealResult{status, "/usr/bin/xdg-open <diagnostic-log-folder>"};
    };
  }

  TempDir dir;
  MapEnvironment env;
  AppHandle app;
  std::optional<std::filesystem::path> revealed;
};

TEST_F(RevealCommandTest, AnswersAndLogLinesByOutcome) {
  struct Case {
    RevealStatus status;
    bool ok;
    const char* message;
  };
  const std::vector<Case> cases = {
      {RevealStatus::Revealed, true, "Revealed the privacy-safe startup log in the file manager."},
      {RevealStatus::NotStarted, false, "The operating system could not start the diagnostic log reveal command."},
      {RevealStatus::Rejected, false, "The operating system rejected the diagnostic log reveal command."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each outcome starts without a log, so the count of two lines below covers this call alone:
    // the request first, then the result.
    std::filesystem::remove_all(dir / "data");
    reset_diagnostic_state();
    auto reply = desktop_reveal_diagnostic_log(app, answering(c.status));
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(revealed, dir / "data" / "logs" / "desktop-startup.jsonl") << "the first event created the log";
    auto log = lines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["outcome"], "requested");
    EXPECT_EQ(log[0]["detail"], "The user requested the local privacy-safe startup log.");
    EXPECT_EQ(log[0]["phase"], "support");
    const json& second = log[1];
    EXPECT_EQ(second["event"], "diagnostic_log");
    EXPECT_EQ(second["command"], "/usr/bin/xdg-open <diagnostic-log-folder>");
    if (c.ok) {
      EXPECT_EQ(second["outcome"], "revealed");
      EXPECT_EQ(second["exitCode"], 0);
      EXPECT_FALSE(last_support_code());
    } else {
      EXPECT_EQ(second["outcome"], "failed");
      EXPECT_EQ(second["code"], "diagnostic_reveal_failed");
      EXPECT_EQ(second["detail"], c.message);
      EXPECT_EQ(second["stderrPreview"], c.message);
      // An exit code is logged only for a reveal that worked; a failure carries a code and the
      // message instead, and sets the support code.
      EXPECT_FALSE(second.contains("exitCode"));
      EXPECT_EQ(last_support_code(), "diagnostic_reveal_failed");
    }
  }
}

TEST_F(RevealCommandTest, ALogThatCannotBeWrittenOrADataDirectoryThatIsUnknown) {
  // A regular file at this path keeps the logs folder from being created.
  write_file(dir / "data", "a file where the data directory should be");
  auto reply = desktop_reveal_diagnostic_log(app, answering(RevealStatus::Revealed));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "The local diagnostic log has not been created yet.");
  EXPECT_FALSE(revealed) << "nothing to reveal";
  EXPECT_EQ(last_support_code(), "diagnostic_reveal_failed");

  // Clears the code set by the first half, so the last check shows that an unknown data directory
  // sets none.
  reset_diagnostic_state();
  app.data_dir.reset();
  reply = desktop_reveal_diagnostic_log(app, answering(RevealStatus::Revealed));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "The Desktop application data directory is unavailable.");
  EXPECT_FALSE(last_support_code());
}

}  // namespace
}  // namespace tavik
