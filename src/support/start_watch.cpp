#include "support/start_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/install_layout.h"
#include "support/self_executable.h"

namespace tavik {

namespace {

constexpr std::string_view kRecordFirstLine = "qen-tavik-desktop start record v1";

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void sync_parent(const std::string& folder) {
  const int fd = ::open(parent_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool is_directory_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `text` to `path` through a temporary beside it, synced with its folder, so a crash
// leaves the old file or the new one, never part of one. The file is locked before it takes its
// name, and stays locked while the descriptor returned is open (invalid: not written).
UniqueFd write_synced_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return {};
  const bool written = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
                       ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd.get()) == 0;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return {};
  }
  sync_parent(path);
  return fd;
}

// Whether `folder` holds our install manifest itself (not through a link): what an install
// leaves in every folder it moves aside, and what the previous version needs to be replaced in turn.
bool holds_install_manifest(const std::string& folder) {
  const int fd = ::open((folder + "/" + kInstallManifestPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string_view first_line(kInstallManifestFirstLine);
  char head[64];
  static_assert(sizeof head > std::string_view(kInstallManifestFirstLine).size());
  struct stat st {};
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, head, first_line.size() + 1) : -1;
  ::close(fd);
  return n == static_cast<ssize_t>(first_line.size() + 1) && std::string_view(head, first_line.size()) == first_line &&
         head[first_line.size()] == '\n';
}

// The previous folder the record open at `fd` names, when it is one an update gives the old
// version: a sibling of `folder` under our name, holding our manifest.
std::optional<std::string> parse_start_record(int fd, const std::string& folder) {
  char buffer[4096];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);  // a handed-over record was written through its descriptor
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  if (!text.starts_with(kRecordFirstLine) || text.size() <= kRecordFirstLine.size() ||
      text[kRecordFirstLine.size()] != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(kRecordFirstLine.size() + 1);
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string previous(text.substr(0, end));
  if (previous.find('/') == std::string::npos || parent_of(previous) != parent_of(folder) ||
      !name_of(previous).starts_with("." + name_of(folder) + ".previous-") || !is_directory_no_follow(previous) ||
      !holds_install_manifest(previous)) {
    return std::nullopt;
  }
  return previous;
}

// The descriptor a launch handed over in the variable `name`, which is removed: -1 when it is
// unset or not a whole number.
int fd_from_variable(const char* name) {
  const char* value = std::getenv(name);
  int fd = -1;
  if (value != nullptr) {
    const std::string_view text(value);
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (err != std::errc() || end != text.data() + text.size()) fd = -1;
  }
  ::unsetenv(name);
  return fd;
}

// Whether the file open at `fd` is the one at `path` still (not a link to it, nor one removed or
// replaced since it was opened).
bool still_at_path(int fd, const std::string& path) {
  struct stat held {}, now {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// The record beside `folder`, open and locked: of all the launches that find it (the restart, a
// launcher click or a claim link during the first start), only the one holding the lock watches,
// and so only one can ever undo. -1 when there is no record or another launch holds it.
int open_start_record_locked(const std::string& folder) {
  const std::string path = start_record_path(folder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // A watcher that let go removed its record just before: only the record still at the path counts.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_at_path(fd, path)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The record a restart handed over (kStartRecordVariable, which is removed), when it is the one
// at the path: its lock is this process's already. -1 otherwise; a descriptor that is not the
// record is not ours to close.
int take_handed_start_record(const std::string& folder) {
  const int fd = fd_from_variable(kStartRecordVariable);
  struct stat held {};
  if (fd < 3 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || !still_at_path(fd, start_record_path(folder)) ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return -1;
  }
  return fd;
}

std::atomic<int>& confirmation_fd() {
  static std::atomic<int> fd{-1};
  return fd;
}

// Whether no watcher is left to undo this start.
std::atomic<bool>& watcher_gone() {
  static std::atomic<bool> gone{true};
  return gone;
}

// Whether the started word went to the watcher: it is told once.
std::atomic<bool>& word_told() {
  static std::atomic<bool> told{false};
  return told;
}

// Whether the window word went to the watcher: it is told once too.
std::atomic<bool>& window_told() {
  static std::atomic<bool> told{false};
  return told;
}

// Whether the reading end of the pipe `fd` writes to is closed within `bound`: a pipe's writing
// end reports POLLERR once no reader is left.
bool reader_ends_within(int fd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd hangup{fd, 0, 0};
    const int rc = ::poll(&hangup, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc > 0) return (hangup.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// The environment of the previous front: this one's without the variables of a start, with the
// reason and the failed version's folder, which that version removes once it runs.
std::vector<std::string> undone_environment(const std::string& reason, const std::string& failed) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool drop = false;
    for (std::string_view name : {kStartConfirmVariable, kUpdateUndoneVariable, kFrontExecutableVariable,
                                  kPreviousInstallVariable, kStartRecordVariable}) {
      drop = drop || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    }
    if (!drop) env.emplace_back(entry);
  }
  env.push_back(std::string(kUpdateUndoneVariable) + "=" + reason);
  env.push_back(std::string(kPreviousInstallVariable) + "=" + failed);
  return env;
}

bool is_exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

bool put_previous_back(const std::string& folder, const std::string& previous, const std::string& failed,
                       const StartUndoRenames& renames) {
  // Never over something that is there, and only a previous version that is still whole.
  struct stat st {};
  if (::lstat(failed.c_str(), &st) == 0 || errno != ENOENT) return false;
  if (!is_directory_no_follow(previous) || !holds_install_manifest(previous)) return false;
  const int exchanged = renames.exchange(previous.c_str(), folder.c_str());
  if (exchanged == 0) {
    (void)renames.rename(previous.c_str(), failed.c_str());  // the old version is in place either way
    sync_parent(folder);
    return true;
  }
  if (!is_exchange_unsupported(exchanged)) return false;
  // Two renames, with the recovery record an install's swap writes: a start after this process
  // ended between them finds the old version named as the one to finish moving in.
  const std::string record = parent_of(folder) + "/." + name_of(folder) + std::string(kSwapRecordSuffix);
  if (!write_synced_file(record, swap_record_text(folder, previous, failed)).valid()) return false;
  const auto drop_record = [&] {
    if (::unlink(record.c_str()) == 0) sync_parent(folder);
  };
  if (renames.rename(folder.c_str(), failed.c_str()) != 0) {
    drop_record();
    return false;
  }
  if (renames.rename(previous.c_str(), folder.c_str()) != 0) {
    if (renames.rename(failed.c_str(), folder.c_str()) == 0) drop_record();
    return false;
  }
  sync_parent(folder);
  drop_record();
  return true;
}

StartUndoRenames system_start_undo_renames() {
  StartUndoRenames r;
  r.exchange = [](const char* a, const char* b) {
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  r.rename = [](const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; };
  return r;
}

namespace {

// How the watch of a start ends: let go (the new version has set itself up), undo it with a
// reason, or leave everything (it cannot tell).
struct WatchEnd {
  enum class Kind { LetGo, Undo, CannotTell } kind;
  std::string reason;
};

// Waits for the new version's words and its end. Until the window word the bound runs; after it
// only the started word or the end of the process counts, so a slow set-up is never undone and
// a crash in it always is. The end is seen through the process itself (`front_pidfd`) as well as
// the pipe: a descriptor a child of the new version may hold must not hide its end. A word
// written just before the end is still read first.
WatchEnd watch_words(int word_fd, int front_pidfd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool window_shown = false;
  for (;;) {
    int timeout = -1;
    if (!window_shown) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd wait[2] = {{word_fd, POLLIN, 0}, {front_pidfd, POLLIN, 0}};
    const int rc = ::poll(wait, 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return {WatchEnd::Kind::CannotTell, {}};
    if (rc == 0) {
      return {WatchEnd::Kind::Undo, "The new version did not open its window within " +
                                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                                        " s."};
    }
    if ((wait[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char word = 0;
      ssize_t n;
      do {
        n = ::read(word_fd, &word, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && word == kWindowShownWord) {
        window_shown = true;
        continue;
      }
      if (n == 1) return {WatchEnd::Kind::LetGo, {}};
      if (n < 0) return {WatchEnd::Kind::CannotTell, {}};
      // The pipe closed without the word: the new version has ended.
    } else if ((wait[1].revents & POLLIN) == 0) {
      continue;
    }
    return {WatchEnd::Kind::Undo, window_shown ? "The new version ended before it had set itself up."
                                               : "The new version ended before its window opened."};
  }
}

// Only SIGKILL ends the watcher: the launch's terminal hanging up, Ctrl-C, or a session manager
// ending what is left of the launch once the new version has ended would otherwise end it just
// when it has to undo (nothing would start, and the failed version would be offered again).
// Its own session keeps it out of the launch's process group and terminal as well. The middle
// process does this before it forks the watcher, which so starts detached: the front goes on
// (and execs the new version) only once the middle has ended, and a signal to the launch's
// group from then on can no longer reach the watcher, however late the system first runs it.
void detach_watcher() {
  (void)::setsid();
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) (void)::signal(sig, SIG_IGN);
}

// The previous front gets the signals' usual meaning back.
void restore_default_signals() {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) (void)::signal(sig, SIG_DFL);
}

// The watcher: waits for the words or the end of the new version, and undoes the update when
// the end (or the bound before the window) comes first. It holds the record's lock (`record_fd`)
// until it is done. Never returns.
[[noreturn]] void run_watcher(int word_fd, int record_fd, int front_pidfd, pid_t front_pid, const std::string& front,
                              const std::string& previous, std::chrono::milliseconds bound) {
  const std::string folder = parent_of(front);
  const WatchEnd end = watch_words(word_fd, front_pidfd, bound);
  if (end.kind == WatchEnd::Kind::LetGo) {
    // Let go at once: the new version waits for this before it touches the previous folder.
    // The sync can take long on a busy disk; nothing depends on it but a crash right now,
    // after which the next start is watched once more.
    (void)::unlink(start_record_path(folder).c_str());
    ::close(word_fd);
    sync_parent(folder);
    ::_exit(0);
  }
  if (end.kind == WatchEnd::Kind::CannotTell) ::_exit(1);  // leave everything (the record stays for the next start)
  const std::string& reason = end.reason;
  // The previous version goes back first, while the new one may still run (its open files stay
  // its own): when that cannot be done, the new version is left running rather than ended with
  // nothing to start in its place.
  const std::string failed = parent_of(folder) + "/." + name_of(folder) + ".failed-" + std::to_string(front_pid);
  if (!put_previous_back(folder, previous, failed)) ::_exit(1);
  (void)::syscall(SYS_pidfd_send_signal, front_pidfd, SIGKILL, nullptr, 0);
  pollfd wait_end{front_pidfd, POLLIN, 0};
  while (::poll(&wait_end, 1, -1) < 0 && errno == EINTR) {
  }
  remove_start_record(folder);
  ::close(word_fd);
  ::close(front_pidfd);
  ::close(record_fd);
  std::vector<std::string> env_text = undone_environment(reason, failed);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = front;
  char* argv[] = {program.data(), nullptr};
  restore_default_signals();
  ::execve(front.c_str(), argv, envp.data());
  std::fprintf(stderr, "QEN Tavik Desktop: the previous version could not be started again.\n");
  ::_exit(1);
}

}  // namespace

std::string start_record_path(const std::string& folder) {
  return parent_of(folder) + "/." + name_of(folder) + ".update-start";
}

UniqueFd write_start_record(const std::string& folder, const std::string& previous) {
  return write_synced_file(start_record_path(folder), std::string(kRecordFirstLine) + "\n" + previous + "\n");
}

std::optional<std::string> hand_over_start_record(int held) {
  if (held < 0 || ::fcntl(held, F_SETFD, 0) != 0) return std::nullopt;
  return std::string(kStartRecordVariable) + "=" + std::to_string(held);
}

void remove_start_record(const std::string& folder) {
  if (::unlink(start_record_path(folder).c_str()) == 0) sync_parent(folder);
}

std::optional<std::string> read_start_record(const std::string& folder) {
  const int fd = ::open(start_record_path(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto previous = parse_start_record(fd, folder);
  ::close(fd);
  return previous;
}

std::optional<int> watch_unconfirmed_start(const std::string& front, std::chrono::milliseconds bound) {
  if (front.find('/') == std::string::npos) {
    ::unsetenv(kStartRecordVariable);
    return std::nullopt;
  }
  const std::string folder = parent_of(front);
  // Closed at the exec: from then on only the watcher holds the lock. The restart hands over the
  // record its install held, so no launch can take it between.
  int record = take_handed_start_record(folder);
  if (record < 0) record = open_start_record_locked(folder);
  if (record < 0) return std::nullopt;
  const auto previous = parse_start_record(record, folder);
  int word[2];
  if (!previous || ::pipe(word) != 0) {
    ::close(record);
    return std::nullopt;
  }
  // Opened here, while this process is the one to watch: the watcher never signals a reused pid.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  const pid_t front_pid = ::getpid();
  const pid_t middle = pidfd < 0 ? -1 : ::fork();
  if (middle == 0) {
    // The watcher is a grandchild, so no zombie of it waits on the application.
    detach_watcher();
    const pid_t watcher = ::fork();
    if (watcher != 0) ::_exit(watcher > 0 ? 0 : 1);
    ::close(word[1]);
    run_watcher(word[0], record, pidfd, front_pid, front, *previous, bound);
  }
  ::close(word[0]);
  ::close(record);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  if (middle < 0 || ::waitpid(middle, &status, 0) != middle || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(word[1]);
    return std::nullopt;
  }
  return word[1];
}

void take_start_confirmation() {
  int fd = fd_from_variable(kStartConfirmVariable);
  // Only the pipe a front hands over: a value that names any other descriptor is not ours to
  // write to, wait on or close.
  struct stat st {};
  if (fd < 3 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fd = -1;
  watcher_gone().store(fd < 0);
  word_told().store(false);
  window_told().store(false);
  confirmation_fd().store(fd);
}

namespace {

// Writes one word to the watcher; false when no reader is left (the watcher has ended already).
bool tell_watcher(int fd, char word) {
  ssize_t n;
  do {
    n = ::write(fd, &word, 1);
  } while (n < 0 && errno == EINTR);
  return n >= 0;
}

}  // namespace

void tell_start_window_shown() {
  const int fd = confirmation_fd().load();
  if (fd < 0 || word_told().load() || window_told().exchange(true)) return;
  (void)tell_watcher(fd, kWindowShownWord);
}

bool start_unwatched() { return watcher_gone().load(); }

bool confirm_start(std::chrono::milliseconds bound) {
  const int fd = confirmation_fd().load();
  if (fd < 0) return watcher_gone().load();
  bool gone = false;
  if (!word_told().exchange(true)) gone = !tell_watcher(fd, kStartedWord);
  gone = gone || reader_ends_within(fd, bound);
  if (gone) {
    confirmation_fd().store(-1);
    ::close(fd);
    watcher_gone().store(true);
  }
  return gone;
}

std::optional<std::string> take_previous_install() {
  std::optional<std::string> previous;
  if (const char* value = std::getenv(kPreviousInstallVariable)) previous = value;
  ::unsetenv(kPreviousInstallVariable);
  return previous;
}

std::optional<std::string> take_undone_update_reason() {
  const char* value = std::getenv(kUpdateUndoneVariable);
  std::optional<std::string> reason;
  if (value != nullptr && *value != '\0') reason = value;
  ::unsetenv(kUpdateUndoneVariable);
  return reason;
}

}  // namespace tavik
