# The platform/gtk module's sources, listed one by one.
set(TAVIK_PLATFORM_GTK_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/bridge.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/compat.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/gtk_platform.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/main_thread.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/menu.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/notifier.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/prepared_view.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/scheme.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/session_bus.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/status_icon.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/tray.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/tray_menu.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/view_settings.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/web_window.cpp
)
