# The platform/net module's sources, listed one by one.
set(TAVIK_PLATFORM_NET_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/net/https_client.cpp
)
