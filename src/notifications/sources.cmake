# The notifications module's sources, listed one by one.
set(TAVIK_NOTIFICATIONS_SOURCES
  ${CMAKE_SOURCE_DIR}/src/notifications/notify.cpp
  ${CMAKE_SOURCE_DIR}/src/notifications/registry.cpp
)
