# The reference server's protocol engine (no sockets, no clock) and the text helpers it uses
# (with the tally of the library's transport lines that the soak runs and kestrune-load keep):
# the core of kestrune-server, and what the soak runs drive on every platform (under Wine too).
# Included by tools/ and by tests/, whichever comes first.
if(NOT TARGET kestrune_server_engine)
  add_library(kestrune_tools_common STATIC
    ${CMAKE_CURRENT_LIST_DIR}/common/text_parse.cpp ${CMAKE_CURRENT_LIST_DIR}/common/system_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/line_tally.cpp)
  target_include_directories(kestrune_tools_common PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  # The library's one secure wipe and its text channel (the tally taps it).
  target_include_directories(kestrune_tools_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  kestrune_warnings(kestrune_tools_common)

  set(KESTRUNE_ENGINE_DIR ${CMAKE_CURRENT_LIST_DIR}/server)
  add_library(kestrune_server_engine STATIC
    ${KESTRUNE_ENGINE_DIR}/endpoint.cpp ${KESTRUNE_ENGINE_DIR}/wire.cpp
    ${KESTRUNE_ENGINE_DIR}/body_decryptor.cpp ${KESTRUNE_ENGINE_DIR}/lossy_link.cpp
    ${KESTRUNE_ENGINE_DIR}/echo_server.cpp)
  target_include_directories(kestrune_server_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kestrune_server_engine PUBLIC kestrune_core kestrune_tools_common)
  kestrune_warnings(kestrune_server_engine)
endif()
