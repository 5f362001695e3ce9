# The desktop_update module's sources, listed one by one.
set(TAVIK_DESKTOP_UPDATE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/desktop_update/archive.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop_update/commands.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop_update/desktop_update.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop_update/folder_swap.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop_update/install_manifest.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop_update/status.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop_update/updater.cpp
)
