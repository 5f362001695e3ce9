# The platform/posix module's sources, listed one by one.
set(TAVIK_PLATFORM_POSIX_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/posix/process_table.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/posix/read_capped.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/posix/signature.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/posix/spawn.cpp
)
