# Cross build of the 64-bit (x86-64) Windows library with mingw-w64; executables run under Wine's
# 64-bit loader. Debian 12 installs it as /usr/lib/wine/wine64; other systems name it wine64 or
# let wine run 64-bit programs as well.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KESTRUNE_MINGW_TRIPLE x86_64-w64-mingw32)
set(KESTRUNE_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
