// The front's terminate handler, in place of the C++ runtime's default one. The default names the
// type of the exception that nobody caught, so it links the runtime's symbol demangler: 50 KiB of
// code and over 200 pointers that this position-independent executable relocates at every start,
// on pages that each get copied. An exception the front does not handle is a fault of ours whatever
// its type, so the front reports it in one fixed line and aborts, as the default would.
//
// The runtime keeps its initial handler in one variable, defined alone in an object of its own; a
// definition here is taken instead of that object, and with it goes the verbose handler and the
// demangler. The build links this file only where a test link showed that this works (see
// CMakeLists.txt); std::set_terminate works as usual either way.
#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void stop_on_unhandled_exception() noexcept {
  static constexpr char kMessage[] = "QEN Tavik Desktop stopped on an internal error.\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

}  // namespace

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = stop_on_unhandled_exception;
}  // namespace __cxxabiv1
