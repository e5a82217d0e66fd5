# The Windows SDK: one zip with the DLL, its import libraries and .def, the headers, the CMake
# package and kestrune.pc, the example host's source and a README for Windows hosts.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME Kestrune-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF) # every component in the one archive
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrune for 32-bit Windows hosts")

install(FILES packaging/windows/README.txt DESTINATION . COMPONENT development)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT development)
install(FILES CHANGELOG.md DESTINATION . COMPONENT development)
install(FILES examples/win32_host/win32_host.cpp examples/win32_host/CMakeLists.txt
  DESTINATION examples/win32_host COMPONENT development)
