// The diagnostic log reveal command: shows desktop-startup.jsonl in the user's file manager so it
// can be handed to support, and logs the request and its outcome. The reveal asks the file
// manager over D-Bus (org.freedesktop.FileManager1.ShowItems, through /usr/bin/gdbus or
// /usr/bin/dbus-send) and otherwise opens the log's folder with /usr/bin/xdg-open; programs are
// run by absolute path with a fixed argument list, no shell, and a bounded wait. Synchronous: it
// blocks its caller for at most the reveal's bounds. The real path is never logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/app_handle.h"
#include "records/action_response.h"

namespace tavik {

enum class RevealStatus { Revealed, NotStarted, Rejected };

struct RevealResult {
  RevealStatus status = RevealStatus::NotStarted;
  std::string command;  // what was run, with "<diagnostic-log>" in place of the path
};

struct RevealPrograms {
  std::filesystem::path gdbus = "/usr/bin/gdbus";
  std::filesystem::path dbus_send = "/usr/bin/dbus-send";
  std::filesystem::path xdg_open = "/usr/bin/xdg-open";
  std::chrono::milliseconds wait{5000};
  std::chrono::milliseconds poll{10};
};

// The file: address of a path with everything but unreserved characters and "/" percent-encoded,
// so it is safe inside a D-Bus argument text and never split on a comma.
std::string file_uri(const std::filesystem::path& path);

// The real reveal: the file manager over D-Bus, else the folder through xdg-open.
RevealResult reveal_in_file_manager(const std::filesystem::path& file, const Environment& env,
                                    const RevealPrograms& programs = {});

using RevealSeam = std::function<RevealResult(const std::filesystem::path& file, const Environment& env)>;

// The command body; `reveal` empty means the real reveal.
ActionResponse desktop_reveal_diagnostic_log(const AppHandle& app, const RevealSeam& reveal = {});

}  // namespace tavik
