# The platform/posix module's sources, listed one by one.
set(TAVIK_PLATFORM_POSIX_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/posix/abandoned_files.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/posix/child_process.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/posix/process_table.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/posix/signature.cpp
)
