# cmake --install: the headers, the library, a CMake package (find_package(Kestrune)), a
# relocatable pkg-config file and, when built, the tools with their manual pages. Each file belongs
# to one component, which is one package each (cmake/KestrunePackages.cmake):
#   runtime      the shared library, what programs load
#   development  headers, the link-time library names, libkestrune.a, the CMake package, kestrune.pc
#   tools        kestrune-client, kestrune-server and kestrune-load, their manual pages
include(CMakePackageConfigHelpers)

set(KESTRUNE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)

install(TARGETS kestrune EXPORT KestruneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(TARGET kestrune_static)
  install(TARGETS kestrune_static EXPORT KestruneTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
if(WIN32)
  # Kestrune.def names the exports, from which other toolchains make an import library;
  # Kestrune.lib is that import library for Microsoft's linker, where the build makes one
  # (cmake/KestruneMsvcImportLibrary.cmake).
  install(FILES ${PROJECT_BINARY_DIR}/Kestrune.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  if(KESTRUNE_MSVC_IMPORT_LIBRARY)
    install(FILES ${KESTRUNE_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
endif()

# The server (kestrune/server.h, server.hpp) is not built for Windows: its headers stay out there.
if(WIN32)
  set(KESTRUNE_SERVER_HEADERS_EXCLUDED PATTERN "server.h*" EXCLUDE)
endif()
install(DIRECTORY include/kestrune DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" ${KESTRUNE_SERVER_HEADERS_EXCLUDED})
install(FILES ${KESTRUNE_GENERATED_INCLUDE_DIR}/kestrune/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrune COMPONENT development)

install(EXPORT KestruneTargets NAMESPACE Kestrune:: DESTINATION ${KESTRUNE_CMAKE_PACKAGE_DIR}
  COMPONENT development)
# The lower-case file names serve both spellings: find_package(Kestrune) and find_package(kestrune)
# each look for <name>Config.cmake first and <lower-case name>-config.cmake next.
configure_package_config_file(cmake/kestrune-config.cmake.in
  ${PROJECT_BINARY_DIR}/kestrune-config.cmake
  INSTALL_DESTINATION ${KESTRUNE_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrune-config.cmake
              ${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
  DESTINATION ${KESTRUNE_CMAKE_PACKAGE_DIR} COMPONENT development)

# kestrune.pc finds the prefix from its own place (pkg-config's pcfiledir), so that an install
# under any --prefix, or moved afterwards, still gives the right -I and -L.
set(KESTRUNE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KESTRUNE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}") # fixed places: nothing to relocate
  set(KESTRUNE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KESTRUNE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH kestrune_pc_up /${KESTRUNE_PC_DIR} /)
  string(REGEX REPLACE "/$" "" kestrune_pc_up "${kestrune_pc_up}")
  set(KESTRUNE_PC_PREFIX "\${pcfiledir}/${kestrune_pc_up}")
  set(KESTRUNE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KESTRUNE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(WIN32)
  set(KESTRUNE_PC_LIBS "-lKestrune") # the import library Kestrune.dll.a
  set(KESTRUNE_PC_LIBS_PRIVATE "")
elseif(KESTRUNE_BUILD_SHARED)
  set(KESTRUNE_PC_LIBS "-lkestrune")
  set(KESTRUNE_PC_LIBS_PRIVATE "Libs.private: -lstdc++ -lm\n") # what libkestrune.a needs
else()
  # Only libkestrune.a is installed: a C host linked with plain `pkg-config --libs` needs the
  # C++ runtime too, which only --static would otherwise bring.
  set(KESTRUNE_PC_LIBS "-lkestrune -lstdc++ -lm")
  set(KESTRUNE_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/kestrune.pc.in ${PROJECT_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrune.pc DESTINATION ${KESTRUNE_PC_DIR} COMPONENT development)

if(TARGET kestrune-client AND TARGET kestrune-server)
  # Installed into the system's own library directory, the client finds the library without a
  # search path of its own (which Debian's rules forbid there).
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" kestrune_system_libdir)
  if(kestrune_system_libdir GREATER -1)
    set_target_properties(kestrune-client PROPERTIES INSTALL_RPATH "")
  endif()
  set(kestrune_tools kestrune-client kestrune-server)
  if(TARGET kestrune-load)
    list(APPEND kestrune_tools kestrune-load)
  endif()
  install(TARGETS ${kestrune_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The capture dissector goes with the tools that write the captures (--pcap).
  install(FILES tools/wireshark/kestrune.lua
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrune/wireshark COMPONENT tools)
  foreach(tool IN LISTS kestrune_tools)
    configure_file(docs/man/${tool}.1.in ${PROJECT_BINARY_DIR}/man/${tool}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT tools)
  endforeach()
endif()
