/*
 * Finds the Core daemons of one home and stops them, first by asking and then by signals. It
 * combines two kinds of evidence: the pid recorded in the home's state file, and a search of the
 * process table for command lines that look like a Core daemon serving that home. A recorded pid
 * counts as running only while its process is alive and its command line matches, because the
 * system reuses pids. A stop clears a stale state file, deals with the recorded daemon if one
 * runs, and then sweeps up what the table still lists. Nothing is cached between calls.
 */
#include "core/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/capped_read.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The views point into `text`, which must outlive them. Runs of blanks give no empty words, so
// callers can rely on the words at i - 1 and i + 1 being real neighbours.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view last_component(std::string_view word) {
  auto cut = word.find_last_of("/\\");
  return cut == std::string_view::npos ? word : word.substr(cut + 1);
}

// Tells a daemon being run from a subcommand: `daemon` at the end or before `--json` passes, while
// `daemon stop` does not, so a stop command is not taken for a daemon.
bool absent_or_option(const std::vector<std::string_view>& words, std::size_t i) {
  return i >= words.size() || words[i].starts_with("-");
}

bool is_python_word(std::string_view word) {
  std::string name = ascii_lower(last_component(word));
  if (name == "python" || name == "python3" || name == "python.exe" || name == "python3.exe") return true;
  // Accepts versioned names such as "python3.11", where name[6] is '3'. The size test comes first
  // because it keeps index 6 within the name.
  return name.size() > 6 && name.starts_with("python") && name[6] >= '0' && name[6] <= '9';
}

// Limits pids to 2 through 2^31-1. The lower bound matters because kill() treats 0 and negative
// numbers as process groups, and 1 is init; a fraction or a string is no pid at all.
std::optional<std::int64_t> pid_from(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    // The range is checked on the unsigned value, so the conversion to signed happens only once
    // the number is known to fit.
    auto pid = value.get<std::uint64_t>();
    if (pid < 2 || pid > 2'147'483'647ULL) return std::nullopt;
    return static_cast<std::int64_t>(pid);
  }
  auto pid = value.get<std::int64_t>();
  if (pid < 2 || pid > 2'147'483'647) return std::nullopt;
  return pid;
}

std::string trim(std::string_view text) { return std::string(trim_white_space(text)); }

// Polls until `gone` holds or `limit` passes; true when it held.
template <typename Pred>
bool wait_until(Pred gone, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so even a zero limit gets one test. With a
    // limit of 120 ms and a poll of 50 ms the tests fall at about 0, 50, 100 and 150 ms: the wait
    // can overrun by up to one poll.
    if (gone()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::filesystem::path state_path(const std::filesystem::path& home) { return home / kDaemonStateFileName; }

std::optional<std::int64_t> recorded_pid(const std::filesystem::path& home) {
  auto text = read_small_file(state_path(home));
  if (!text) return std::nullopt;
  return parse_daemon_pid(*text);
}

// A state file that describes no live daemon of ours: removed before anything else happens.
void clean_stale_state_file(const std::filesystem::path& home, const ProcessTable& table) {
  auto text = read_small_file(state_path(home));
  if (!text) return;
  bool stale = false;
  if (is_valid_utf8(*text)) {
    std::string trimmed = trim(*text);
    // A blank file or a bare `{}` records nothing and can go. Other text without a usable pid is
    // kept, since nothing shows that it is stale.
    stale = trimmed.empty() || trimmed == "{}";
  }
  if (!stale) {
    if (auto pid = parse_daemon_pid(*text)) {
      // Our own pid in the file means the number was reused by this process, as this process is
      // not the daemon.
      if (*pid == table.own_pid() || !process_is_alive(*pid, table)) {
        // A live process whose command line cannot be read leaves `stale` false: the file goes
        // only on positive evidence that the pid belongs to something else.
        stale = true;
      } else if (auto command = read_process_command(*pid, table)) {
        stale = !is_tavik_core_command(*command);
      }
    }
  }
  if (stale) remove_daemon_state_file(home);
}

void signal_all(const std::vector<std::int64_t>& pids, int signal, const ProcessTable& table) {
  for (auto pid : pids) table.send_signal(pid, signal);
}

// Waits for the home's list to empty and for every signalled process to be gone: true then, false
// when unreadable or out of time. An exiting process drops its command line before it is dead, so
// an empty list alone would report it stopped while it still holds its port.
bool wait_for_empty_list(const std::filesystem::path& home, const DaemonControl& control,
                         std::chrono::milliseconds limit, const std::vector<std::int64_t>& signalled) {
  bool unreadable = false;
  bool empty = wait_until(
      [&] {
        auto listed = list_core_processes_of_home(home, control);
        if (!listed) {
          // Returning true here merely ends the polling early; the flag turns the final result
          // into false, so an unreadable table is never reported as an empty one.
          unreadable = true;
          return true;
        }
        if (!listed->empty()) return false;
        for (auto pid : signalled) {
          if (process_is_alive(pid, *control.table)) return false;
        }
        return true;
      },
      limit, control.timing.poll_interval);
  return empty && !unreadable;
}

}  // namespace

std::string_view describe_daemon_stop_error(const DaemonStopError&) {
  return "The running Core daemon could not be stopped safely";
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // A FIFO planted where the file belongs is refused without stalling the open.
  return read_regular_file_capped(path, kDaemonStateLimit);
}

std::optional<std::int64_t> parse_daemon_pid(std::string_view text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value
  // instead of a throw.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_object()) {
    auto it = doc.find("pid");
    return it == doc.end() ? std::nullopt : pid_from(*it);
  }
  if (doc.is_array() && doc.size() == 1) return pid_from(doc[0]);
  return std::nullopt;
}

std::expected<std::optional<std::string>, DaemonVersionError> deserialize_daemon_version_record(std::string_view text) {
  int seen = 0;
  Json::parser_callback_t count_keys = [&seen](int depth, Json::parse_event_t event, Json& parsed) {
    // The parsed object keeps a single value per key, so a repeat can only be noticed while
    // parsing. Depth 1 is the top-level object's own keys; a `package_version` nested deeper is
    // not counted.
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "package_version") ++seen;
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), count_keys, false);
  if (doc.is_discarded() || seen > 1) return std::unexpected(DaemonVersionError{});
  const Json* value = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("package_version");
    if (it == doc.end()) return std::optional<std::string>{};
    value = &*it;
  } else if (doc.is_array() && doc.size() == 1) {
    value = &doc[0];
  } else {
    return std::unexpected(DaemonVersionError{});
  }
  if (value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(DaemonVersionError{});
  return std::optional<std::string>{value->get<std::string>()};
}

// Recognises two forms: `qen-tavik daemon`, with any folder before the name, and `python3 -m
// marlowvane.cli tavik daemon`, which also needs a Python word somewhere in the line. The loop
// starts at 1 because both forms look at the word before.
bool is_tavik_core_command(std::string_view command_line) {
  auto words = split_words(command_line);
  bool has_python = std::any_of(words.begin(), words.end(), is_python_word);
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "daemon" && absent_or_option(words, i + 1)) {
      std::string name = ascii_lower(last_component(words[i - 1]));
      if (name == "qen-tavik" || name == "qen-tavik.exe") return true;
    }
    if (words[i] == "tavik" && i + 1 < words.size() && words[i + 1] == "daemon" && absent_or_option(words, i + 2) &&
        last_component(words[i - 1]) == "marlowvane.cli" && has_python) {
      return true;
    }
  }
  return false;
}

// Homes are compared as exact text. One matching option is enough; if the options name only other
// homes the answer is false, and a line with no such option belongs to the default home alone.
bool core_command_serves_home(std::string_view command_line, std::string_view home, std::string_view default_home) {
  auto words = split_words(command_line);
  constexpr std::string_view kOption = "--tavik-home";
  constexpr std::string_view kJoined = "--tavik-home=";
  bool names_home = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == kOption && i + 1 < words.size()) {
      names_home = true;
      if (words[i + 1] == home) return true;
    } else if (words[i].starts_with(kJoined)) {
      names_home = true;
      if (words[i].substr(kJoined.size()) == home) return true;
    }
  }
  return !names_home && home == default_home;
}

bool process_is_alive(std::int64_t pid, const ProcessTable& table) {
  if (pid < 2) return false;
  // Signal 0 delivers nothing and only tests whether the pid can be signalled. EPERM means that
  // the process exists but belongs to another user, so it counts as alive.
  if (int error = table.send_signal(pid, 0); error != 0) return error == EPERM;
  auto state = table.state(pid);
  // An unknown state counts as alive, so a stop does not report success on a guess. A zombie still
  // accepts signal 0 but has already exited, hence the test below.
  if (!state) return true;
  return *state != 'Z' && *state != 'z';
}

std::optional<std::string> read_process_command(std::int64_t pid, const ProcessTable& table) {
  auto command = table.command_line(pid);
  if (!command) return std::nullopt;
  std::string trimmed = trim(decode_utf8_lossy(*command));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

RunningDaemon find_running_core_daemon(const std::filesystem::path& home, const DaemonControl& control) {
  const ProcessTable& table = *control.table;
  auto pid = recorded_pid(home);
  // The recorded pid is handed back even when `running` stays false, so `running` has to be
  // checked before the pid is used.
  RunningDaemon result{false, pid};
  if (!pid || *pid == table.own_pid() || !process_is_alive(*pid, table)) return result;
  auto command = read_process_command(*pid, table);
  result.running = command && is_tavik_core_command(*command);
  return result;
}

// Nothing means the table could not be read, while an empty vector means no daemon was found;
// callers must keep the two apart.
std::optional<std::vector<std::int64_t>> list_core_processes_of_home(const std::filesystem::path& home,
                                                                     const DaemonControl& control) {
  auto entries = control.table->list();
  if (!entries) return std::nullopt;
  // The home goes through the same lossy decoding as the command lines, so a path that is not
  // valid UTF-8 can still compare equal.
  const std::string home_text = decode_utf8_lossy(home.string());
  const std::string default_home = decode_utf8_lossy(tavik_home_dir(*control.env).string());
  const auto own = control.table->own_pid();
  std::vector<std::int64_t> out;
  for (const auto& entry : *entries) {
    if (entry.pid <= 1 || entry.pid == own || entry.pid > 2'147'483'647) continue;
    std::string command = trim(decode_utf8_lossy(entry.command));
    if (is_tavik_core_command(command) && core_command_serves_home(command, home_text, default_home)) {
      out.push_back(entry.pid);
    }
  }
  return out;
}

bool terminate_core_processes_of_home(const std::filesystem::path& home, const DaemonControl& control) {
  auto listed = list_core_processes_of_home(home, control);
  if (!listed) return false;
  if (listed->empty()) return true;
  signal_all(*listed, SIGTERM, *control.table);
  if (wait_for_empty_list(home, control, control.timing.term_wait, *listed)) return true;
  // The table is read again before SIGKILL, so it goes to processes that match now, including any
  // that started during the wait.
  auto remaining = list_core_processes_of_home(home, control);
  if (!remaining) return false;
  signal_all(*remaining, SIGKILL, *control.table);
  return wait_for_empty_list(home, control, control.timing.kill_wait, *remaining);
}

void remove_daemon_state_file(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::remove(state_path(home), ec);
}

// With the default timing the longest course allows 8 s for the Core's own stop, 10 + 1 s for the
// recorded process and 10 + 1 s for the sweep, 30 s in total.
std::expected<void, DaemonStopError> stop_core_daemon(const std::filesystem::path& core, const EnvPairs& approval_env,
                                                      const std::filesystem::path& home,
                                                      const DaemonControl& control) {
  const ProcessTable& table = *control.table;
  auto sweep = [&]() -> std::expected<void, DaemonStopError> {
    if (terminate_core_processes_of_home(home, control)) return {};
    return std::unexpected(DaemonStopError{});
  };

  clean_stale_state_file(home, table);
  if (!find_running_core_daemon(home, control).running) return sweep();

  (void)run_core_command(core, {"daemon", "stop", "--json"}, control.timing.stop_command, approval_env, control.run);

  // The outcome of the stop command is ignored; what counts is whether the recorded daemon still
  // runs.
  auto after_stop = find_running_core_daemon(home, control);
  if (!after_stop.running) {
    remove_daemon_state_file(home);
    return sweep();
  }

  auto again = find_running_core_daemon(home, control);
  if (again.running && again.pid) {
    const auto pid = *again.pid;
    auto gone = [&] { return !process_is_alive(pid, table); };
    table.send_signal(pid, SIGTERM);
    if (!wait_until(gone, control.timing.term_wait, control.timing.poll_interval)) {
      auto command = read_process_command(pid, table);
      // If the pid now shows a command that is not the Core's, the daemon has gone and the number
      // was reused, so SIGKILL is withheld. An unreadable command does not count as reuse.
      bool reused = command && !is_tavik_core_command(*command);
      if (!reused) {
        table.send_signal(pid, SIGKILL);
        if (!wait_until(gone, control.timing.kill_wait, control.timing.poll_interval)) {
          return std::unexpected(DaemonStopError{});
        }
      }
    }
  }
  auto swept = sweep();
  // The state file is kept when the sweep fails, so a later attempt can still find the recorded
  // pid.
  if (swept) remove_daemon_state_file(home);
  return swept;
}

std::expected<void, DaemonStopError> stop_current_core_daemon(const std::filesystem::path& core,
                                                              const DaemonControl& control) {
  return stop_core_daemon(core, {}, tavik_home_dir(*control.env), control);
}

}  // namespace tavik
