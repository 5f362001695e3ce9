# The platform module's sources, listed one by one.
set(TAVIK_PLATFORM_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/activation.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/app_handle.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/autostart.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/bus_backoff.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/clock.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/command.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/error.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/menu.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/threads.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/single_instance.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/window_fit.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/worker_group.cpp
)
