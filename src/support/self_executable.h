// The path of "the application's executable": the front `qen-tavik-desktop` that agents, the
// launcher entry, launch at login and the self-update name. In the front it is what the kernel
// reports through /proc/self/exe. The front runs the desktop mode by exec'ing its companion
// (kDesktopCompanionPath beside it) and names itself in kFrontExecutableVariable; the companion
// takes that over once, at the top of its entry, before any thread or child process exists, so
// that every later caller sees the front's path and no child inherits the variable.
#pragma once

#include <optional>
#include <string>

namespace tavik {

// The desktop companion, relative to the front's directory.
inline constexpr const char* kDesktopCompanionPath = "libexec/qen-tavik-desktop-gui";
// Set by the front for the companion only; the companion removes it from its environment.
inline constexpr const char* kFrontExecutableVariable = "QEN_TAVIK_DESKTOP_FRONT";

// The front's path once the companion took it over, else /proc/self/exe; absent when the link
// cannot be read.
std::optional<std::string> self_executable_path();

// The companion's start: removes kFrontExecutableVariable from the process environment and, when
// it held an absolute path, records it for self_executable_path. False means this process was not
// started by the front. Not thread-safe: call it before any other thread runs.
bool take_front_executable_handover();

}  // namespace tavik
