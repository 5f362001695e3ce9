# The shell module's sources, listed one by one.
set(TAVIK_SHELL_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/diagnostics_reveal.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/menu.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/navigation.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/shell_view.cpp
)
