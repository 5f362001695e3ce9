# The records module's sources, listed one by one.
set(TAVIK_RECORDS_SOURCES
  ${CMAKE_SOURCE_DIR}/src/records/action_response.cpp
  ${CMAKE_SOURCE_DIR}/src/records/core_update_status.cpp
  ${CMAKE_SOURCE_DIR}/src/records/diagnostics.cpp
  ${CMAKE_SOURCE_DIR}/src/records/interface_fit.cpp
  ${CMAKE_SOURCE_DIR}/src/records/snapshot.cpp
  ${CMAKE_SOURCE_DIR}/src/records/preferences.cpp
)
