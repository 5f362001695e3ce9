# The platform module's sources, listed one by one.
set(TAVIK_PLATFORM_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/app_handle.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/platform.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/single_instance.cpp
)
