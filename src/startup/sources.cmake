# The startup module's sources, listed one by one.
set(TAVIK_STARTUP_SOURCES
  ${CMAKE_SOURCE_DIR}/src/startup/background.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/launch_maintenance.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/live_status.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/runtime_selection.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/snapshot.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/warmup.cpp
)
