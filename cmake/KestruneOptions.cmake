# The build's options. Taken in by another project (add_subdirectory, FetchContent), the tree
# builds the library alone and adds no install rules unless asked: a game that embeds it gets one
# library, not the tests and tools, and its own install does not install ours.
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(KESTRUNE_IS_TOP_LEVEL ON)
else()
  set(KESTRUNE_IS_TOP_LEVEL OFF)
endif()

option(KESTRUNE_BUILD_TESTS "Build the test suite" ${KESTRUNE_IS_TOP_LEVEL})
option(KESTRUNE_BUILD_TOOLS "Build kestrune-client and kestrune-server" ${KESTRUNE_IS_TOP_LEVEL})
option(KESTRUNE_BUILD_EXAMPLES "Build the example hosts" ${KESTRUNE_IS_TOP_LEVEL})
option(KESTRUNE_BUILD_BENCH "Build the benchmarks (Google Benchmark)" OFF)
option(KESTRUNE_BUILD_FUZZ "Build the fuzz targets (clang: libFuzzer; otherwise corpus replay)" OFF)
option(KESTRUNE_WERROR "Treat warnings as errors" OFF)
option(KESTRUNE_INSTALL "Add the install rules (and, at the top level, the packages)"
       ${KESTRUNE_IS_TOP_LEVEL})

# The library's form. A host's BUILD_SHARED_LIBS decides it unless KESTRUNE_BUILD_SHARED is set;
# on Windows it is always the DLL.
if(DEFINED BUILD_SHARED_LIBS AND NOT WIN32)
  set(kestrune_shared_default ${BUILD_SHARED_LIBS})
else()
  set(kestrune_shared_default ON)
endif()
option(KESTRUNE_BUILD_SHARED
       "Kestrune::kestrune is libkestrune.so (Kestrune.dll); OFF: the static libkestrune.a"
       ${kestrune_shared_default})
option(KESTRUNE_BUILD_STATIC
       "Also build libkestrune.a beside the shared library (Kestrune::kestrune_static)" OFF)
if(WIN32 AND (NOT KESTRUNE_BUILD_SHARED OR KESTRUNE_BUILD_STATIC))
  # DllMain starts Windows Sockets for the library; linked statically nothing would.
  message(FATAL_ERROR "Kestrune is built for Windows as Kestrune.dll only: "
                      "leave KESTRUNE_BUILD_SHARED on and KESTRUNE_BUILD_STATIC off")
endif()
if(KESTRUNE_BUILD_SHARED)
  set(KESTRUNE_LIBRARY_TYPE SHARED)
else()
  set(KESTRUNE_LIBRARY_TYPE STATIC)
endif()
