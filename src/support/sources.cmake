# The support module's sources, listed one by one.
set(TAVIK_SUPPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/src/support/atomic_file.cpp
  ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
  ${CMAKE_SOURCE_DIR}/src/support/env.cpp
  ${CMAKE_SOURCE_DIR}/src/support/json.cpp
  ${CMAKE_SOURCE_DIR}/src/support/rfc3339.cpp
  ${CMAKE_SOURCE_DIR}/src/support/url.cpp
  ${CMAKE_SOURCE_DIR}/src/support/utf8.cpp
)
