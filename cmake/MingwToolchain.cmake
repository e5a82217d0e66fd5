# What the mingw-w64 toolchain files share: cmake/mingw32.cmake and cmake/mingw64.cmake set
# CMAKE_SYSTEM_PROCESSOR, KESTRUNE_MINGW_TRIPLE and KESTRUNE_WINE_NAMES (the Wine loaders that run
# that architecture's programs, in order of preference) and include this file.
# The -posix compilers are required: the -win32 ones lack std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry their whole runtime, so only system DLLs (and Kestrune.dll) sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(KESTRUNE_WINE NAMES ${KESTRUNE_WINE_NAMES} PATHS /usr/lib/wine)
if(KESTRUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_WINE})
endif()
