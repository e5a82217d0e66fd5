# The server's protocol engine (src/server/, no sockets, no clock) and the text helpers the tools
# use (with the tally of the library's transport lines that the soak runs and kestrune-load keep):
# what kestrune-server, the soak runs and the simulator drive on every platform (under Wine too).
# Included once, by the top-level CMakeLists.txt, for the tools and the tests alike.
add_library(kestrune_tools_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/common/text_parse.cpp ${CMAKE_CURRENT_LIST_DIR}/common/system_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/line_tally.cpp)
target_include_directories(kestrune_tools_common PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The library's one secure wipe and its text channel (the tally taps it).
target_include_directories(kestrune_tools_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
kestrune_warnings(kestrune_tools_common)

# On POSIX the engine is part of the library and its core; on Windows only of the core.
if(WIN32)
  target_sources(kestrune_core PRIVATE ${KESTRUNE_SERVER_ENGINE_SOURCES})
endif()
add_library(kestrune_server_engine INTERFACE)
target_link_libraries(kestrune_server_engine INTERFACE kestrune_core kestrune_tools_common)
