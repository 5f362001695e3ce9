# The application context's build settings and the embedded interface: the interface's own build
# (npm run build in ui/, into the build directory) when ui/package.json exists, else the
# placeholder page; then our embedder compresses the files into generated C++.
set(TAVIK_UPDATE_FEED_URL "https://qen.dev/api/tavik/desktop/updater/latest.json?channel=stable"
    CACHE STRING "The Desktop update feed (stable channel)")
set(TAVIK_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0FFRDhGNUM3N0VCQkJBNgpSV1NtdSt0M1hJL3RPbVpjYlZRUm9uNWFPRjFqRzRkeVZMR3QxTE9hamFIYVZNNEVObjlna2IxMwo="
    CACHE STRING "Base64 minisign public key that Desktop update packages are verified against")
target_compile_definitions(tavik_desktop_logic PUBLIC
  TAVIK_UPDATE_FEED_URL="${TAVIK_UPDATE_FEED_URL}"
  TAVIK_UPDATER_PUBKEY="${TAVIK_UPDATER_PUBKEY}")

add_executable(tavik_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(tavik_embed_assets PRIVATE PkgConfig::BROTLI)

set(TAVIK_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  set(TAVIK_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE TAVIK_UI_INPUTS CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/brand/* ${CMAKE_SOURCE_DIR}/ui/public/*)
  list(APPEND TAVIK_UI_INPUTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  foreach(f index.html vite.config.js vite.config.mjs vite.config.ts package-lock.json)
    if(EXISTS ${CMAKE_SOURCE_DIR}/ui/${f})
      list(APPEND TAVIK_UI_INPUTS ${CMAKE_SOURCE_DIR}/ui/${f})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${TAVIK_UI_DIST}/index.html
    COMMAND sh -c "[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error"
    COMMAND npm run --silent build -- --outDir ${TAVIK_UI_DIST} --emptyOutDir
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${TAVIK_UI_INPUTS}
    COMMENT "Building the interface (ui/)" VERBATIM)
  set(TAVIK_ASSET_INPUT ${TAVIK_UI_DIST})
  set(TAVIK_ASSET_DEPENDS ${TAVIK_UI_DIST}/index.html)
else()
  set(TAVIK_ASSET_INPUT ${CMAKE_SOURCE_DIR}/src/app_context/placeholder)
  file(GLOB_RECURSE TAVIK_ASSET_DEPENDS CONFIGURE_DEPENDS ${TAVIK_ASSET_INPUT}/*)
endif()
add_custom_command(OUTPUT ${TAVIK_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tavik_embed_assets ${TAVIK_ASSETS_CPP} ${TAVIK_ASSET_INPUT}
  DEPENDS tavik_embed_assets ${TAVIK_ASSET_DEPENDS}
  COMMENT "Embedding the interface's files" VERBATIM)
target_sources(tavik_desktop_logic PRIVATE ${TAVIK_ASSETS_CPP})

# The release signer of scripts/package (and the tests): keys come from a file or the environment.
add_library(tavik_update_signer STATIC ${CMAKE_SOURCE_DIR}/tools/update_signer.cpp)
target_include_directories(tavik_update_signer PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(tavik_update_signer PUBLIC PkgConfig::SODIUM)
add_executable(tavik-update-signer ${CMAKE_SOURCE_DIR}/tools/update_signer_main.cpp)
target_link_libraries(tavik-update-signer PRIVATE tavik_update_signer)
