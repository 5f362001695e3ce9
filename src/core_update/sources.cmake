# The core_update module's sources, listed one by one.
set(TAVIK_CORE_UPDATE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/core_update/bundled.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/coordinator.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/errors.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/managed.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/state_file.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/support.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/types.cpp
  ${CMAKE_SOURCE_DIR}/src/core_update/update_session.cpp
)
