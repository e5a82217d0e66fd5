# The Windows SDK: one zip for both machines, x86/ (the mingw32 build) and x64/ (the mingw64 build),
# each with its DLL, its import libraries and .def, the headers, the CMake package and
# kestrune.pc, the example host's source and a README for Windows hosts. cpack in either build
# packs that build into its machine's folder and the other machine's build into the other folder,
# if that build is configured (KESTRUNE_WINDOWS_SDK_OTHER_BUILD, by default the other preset's
# build folder); build both before packing.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kestrune_sdk_machine x64)
  set(kestrune_sdk_other_machine x86)
  set(kestrune_sdk_other_preset mingw32)
else()
  set(kestrune_sdk_machine x86)
  set(kestrune_sdk_other_machine x64)
  set(kestrune_sdk_other_preset mingw64)
endif()
set(KESTRUNE_WINDOWS_SDK_OTHER_BUILD ${PROJECT_SOURCE_DIR}/build/${kestrune_sdk_other_preset}
  CACHE PATH "The build of the other Windows machine that cpack puts beside this one")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME Kestrune-${PROJECT_VERSION}-windows)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF) # every component in the one archive
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrune for 32- and 64-bit Windows hosts")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/${kestrune_sdk_machine}")
# Whether the other build is there is known only when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KestruneWindowsSdkProjects.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if(EXISTS "@KESTRUNE_WINDOWS_SDK_OTHER_BUILD@/cmake_install.cmake")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
    "@KESTRUNE_WINDOWS_SDK_OTHER_BUILD@" "@PROJECT_NAME@" ALL "/@kestrune_sdk_other_machine@")
else()
  message(STATUS "Kestrune: no @kestrune_sdk_other_machine@ build in @KESTRUNE_WINDOWS_SDK_OTHER_BUILD@; the zip holds @kestrune_sdk_machine@ only")
endif()
]] @ONLY)

install(FILES packaging/windows/README.txt DESTINATION . COMPONENT development)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT development)
install(FILES CHANGELOG.md DESTINATION . COMPONENT development)
install(FILES examples/win32_host/win32_host.cpp examples/win32_host/CMakeLists.txt
  DESTINATION examples/win32_host COMPONENT development)
