/* The 64-bit form of msvc_vftable.ld: GCC's vtable for CKestruneModule from its first slot on,
   past the offset to the top and the type information (8 bytes each), under its Microsoft name.
   On x64 a symbol carries no leading underscore. */
"??_7CKestruneModule@@6B@" = _ZTV15CKestruneModule + 16;
/* ld places the name in the export table correctly (as an RVA; .ci/check-dll-exports.sh checks
   it) but warns "stripping non-representable symbol" for the DLL's own COFF symbol table, whose
   32-bit values cannot hold an absolute 64-bit address: only a debugger reading that table misses
   this one name. */
