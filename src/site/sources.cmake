# The site module's sources, listed one by one.
set(TAVIK_SITE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/site/claim.cpp
  ${CMAKE_SOURCE_DIR}/src/site/first_launch.cpp
  ${CMAKE_SOURCE_DIR}/src/site/identity.cpp
  ${CMAKE_SOURCE_DIR}/src/site/site.cpp
  ${CMAKE_SOURCE_DIR}/src/site/site_workers.cpp
)
