# Kestrune.dll for hosts built with Microsoft's compiler, 32- or 64-bit: the linker defines the
# Microsoft name of the class's table (msvc_vftable.ld, msvc_vftable64.ld;
# src/platform/win32/msvc_abi.cpp has the other names), and Kestrune.lib, an import library in
# Microsoft's format for the same machine, is made from Kestrune.def beside Kestrune.dll.a.
# Without llvm-dlltool (package llvm) the build says so and leaves the .lib out.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kestrune_msvc_vftable ${CMAKE_CURRENT_LIST_DIR}/msvc_vftable64.ld)
  set(kestrune_dlltool_machine i386:x86-64)
  set(kestrune_pure_virtual __cxa_pure_virtual)
else()
  set(kestrune_msvc_vftable ${CMAKE_CURRENT_LIST_DIR}/msvc_vftable.ld)
  set(kestrune_dlltool_machine i386)
  set(kestrune_pure_virtual ___cxa_pure_virtual) # a C name's leading underscore on x86
endif()
target_link_options(kestrune PRIVATE ${kestrune_msvc_vftable})
# The table's two pure slots refer to the runtime's handler only weakly, and nothing else pulls it
# in: without this they would hold 0. With it, a call through them ends the program with "pure
# virtual method called", as a Microsoft runtime's _purecall does, instead of jumping to address 0.
target_link_options(kestrune PRIVATE -Wl,--undefined=${kestrune_pure_virtual})
set_property(TARGET kestrune APPEND PROPERTY LINK_DEPENDS ${kestrune_msvc_vftable})

find_program(KESTRUNE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(KESTRUNE_LLVM_DLLTOOL)
  set(KESTRUNE_MSVC_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/Kestrune.lib)
  add_custom_command(TARGET kestrune POST_BUILD
    COMMAND ${KESTRUNE_LLVM_DLLTOOL} -m ${kestrune_dlltool_machine} -D $<TARGET_FILE_NAME:kestrune>
            -d ${CMAKE_CURRENT_BINARY_DIR}/Kestrune.def -l ${KESTRUNE_MSVC_IMPORT_LIBRARY}
    BYPRODUCTS ${KESTRUNE_MSVC_IMPORT_LIBRARY}
    COMMENT "Making Kestrune.lib for Microsoft linkers")
else()
  message(WARNING "llvm-dlltool not found: Kestrune.lib (for Microsoft linkers) is not made")
endif()
