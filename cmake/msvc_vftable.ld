/* The table of virtual operations of CKestruneModule under its Microsoft name: the table that
   GCC's constructors install, that is GCC's vtable from its first slot on (past the offset to the
   top and the type information). src/platform/win32/msvc_abi.cpp exports it. */
"_??_7CKestruneModule@@6B@" = "__ZTV15CKestruneModule" + 8;
