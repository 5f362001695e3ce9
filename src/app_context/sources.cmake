# The app_context module's sources, listed one by one.
set(TAVIK_APP_CONTEXT_SOURCES
  ${CMAKE_SOURCE_DIR}/src/app_context/app_context.cpp
  ${CMAKE_SOURCE_DIR}/src/app_context/embedded_assets.cpp
)
