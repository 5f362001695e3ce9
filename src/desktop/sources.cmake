# The desktop module's sources, listed one by one.
set(TAVIK_DESKTOP_SOURCES
  ${CMAKE_SOURCE_DIR}/src/desktop/background_wiring.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/launch_at_login.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/run.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/web_content.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/services.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/tray_wiring.cpp
)
