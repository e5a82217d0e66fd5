# cmake --install: headers, the shared library, a CMake package (find_package(Kestrune)) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS kestrune EXPORT KestruneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/kestrune DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KestruneTargets NAMESPACE Kestrune:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)

configure_package_config_file(cmake/KestruneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KestruneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KestruneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KestruneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KestruneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)

configure_file(cmake/kestrune.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrune.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
