# The hook_proxy module's sources, listed one by one.
set(TAVIK_HOOK_PROXY_SOURCES
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/daemon_exchange.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/daemon_files.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/decision_mapping.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/event_names.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/fail_safe.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/hook_json.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/hook_proxy.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/peer_owner.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/proxy_config.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/proxy_entry.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/strict_json.cpp
  ${CMAKE_SOURCE_DIR}/src/hook_proxy/text.cpp
)
