# The core module's sources, listed one by one.
set(TAVIK_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/core/contract.cpp
  ${CMAKE_SOURCE_DIR}/src/core/daemon.cpp
  ${CMAKE_SOURCE_DIR}/src/core/discovery.cpp
  ${CMAKE_SOURCE_DIR}/src/core/errors.cpp
  ${CMAKE_SOURCE_DIR}/src/core/process.cpp
  ${CMAKE_SOURCE_DIR}/src/core/snapshot_build.cpp
  ${CMAKE_SOURCE_DIR}/src/core/version.cpp
)
