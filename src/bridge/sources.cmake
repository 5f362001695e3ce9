# The bridge module's sources, listed one by one.
set(TAVIK_BRIDGE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/bridge/core_update_command.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/dashboard_command.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/dispatcher.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/origin_policy.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/self_update_commands.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/page_commands.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/preferences_command.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/settings_overview.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/startup_commands.cpp
  ${CMAKE_SOURCE_DIR}/src/bridge/update_session_commands.cpp
)
