# The server side of the protocol (src/server/): the engine, sans-IO and portable, and beside it
# the POSIX runner and the C interface (kestrune/server.h). On POSIX all of it is part of the
# library; on Windows the library (Kestrune.dll, whose exports stay those of the client) has none
# of it, and only the static core takes the engine, for the soak runs under Wine
# (tools/engine.cmake).
set(KESTRUNE_SERVER_ENGINE_SOURCES
  src/server/server_engine.cpp src/server/body_decryptor.cpp src/server/lossy_link.cpp
  src/server/endpoint.cpp src/server/wire.cpp src/server/bind_address.cpp)
set(KESTRUNE_SERVER_RUNNER_SOURCES
  src/server/server_c.cpp src/server/posix/batch_socket.cpp src/server/posix/server_runner.cpp)
list(TRANSFORM KESTRUNE_SERVER_ENGINE_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
list(TRANSFORM KESTRUNE_SERVER_RUNNER_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
if(NOT WIN32)
  list(APPEND KESTRUNE_SOURCES ${KESTRUNE_SERVER_ENGINE_SOURCES} ${KESTRUNE_SERVER_RUNNER_SOURCES})
endif()
