# The tray module's sources, listed one by one.
set(TAVIK_TRAY_SOURCES
  ${CMAKE_SOURCE_DIR}/src/tray/controller.cpp
  ${CMAKE_SOURCE_DIR}/src/tray/review_awareness.cpp
  ${CMAKE_SOURCE_DIR}/src/tray/routes.cpp
  ${CMAKE_SOURCE_DIR}/src/tray/status_summary.cpp
  ${CMAKE_SOURCE_DIR}/src/tray/tray_threads.cpp
  ${CMAKE_SOURCE_DIR}/src/tray/update_check.cpp
)
