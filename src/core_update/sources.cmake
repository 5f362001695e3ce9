# The core_update module's sources, listed one by one.
set(TAVIK_CORE_UPDATE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/core_update/apply.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/bundled.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/coordinator.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/discovery.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/errors.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/managed.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/release_fetch.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/release_lookup.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/staging.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/state_file.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/support.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/types.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/update_run.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/update_session.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/visible_session.cpp
)
