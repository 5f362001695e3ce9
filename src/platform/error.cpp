/*
 * Builds the error value by moving both strings into it.
 */
#include "platform/error.h"


namespace tavik {

PlatformError platform_error(std::string code, std::string message) {
  return PlatformError{std::move(code), std::move(message)};
}

}  // namespace tavik
