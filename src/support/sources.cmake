# The support module's sources, listed one by one.
set(TAVIK_SUPPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/src/support/ascii.cpp
  ${CMAKE_SOURCE_DIR}/src/support/atomic_file.cpp
  ${CMAKE_SOURCE_DIR}/src/support/capped_read.cpp
  ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
  ${CMAKE_SOURCE_DIR}/src/support/env.cpp
  ${CMAKE_SOURCE_DIR}/src/support/hex.cpp
  ${CMAKE_SOURCE_DIR}/src/support/json.cpp
  ${CMAKE_SOURCE_DIR}/src/support/no_replace_move.cpp
  ${CMAKE_SOURCE_DIR}/src/support/rfc3339.cpp
  ${CMAKE_SOURCE_DIR}/src/support/secret.cpp
  ${CMAKE_SOURCE_DIR}/src/support/self_executable.cpp
  ${CMAKE_SOURCE_DIR}/src/support/start_watch.cpp
  ${CMAKE_SOURCE_DIR}/src/support/url.cpp
  ${CMAKE_SOURCE_DIR}/src/support/utf8.cpp
)
# Support code that needs OpenSSL's libcrypto: built into the desktop library, not the hook proxy.
set(TAVIK_SUPPORT_CRYPTO_SOURCES
  ${CMAKE_SOURCE_DIR}/src/support/sha256.cpp
)
