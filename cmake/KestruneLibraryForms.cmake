# What a build makes of the library besides the target kestrune (shared, or static when
# KESTRUNE_BUILD_SHARED is off): the optional second, static form, and the static core only where
# something links it.

if(NOT KESTRUNE_BUILD_SHARED)
  # No import or export declarations in the headers the host compiles, nor in the objects.
  target_compile_definitions(kestrune PUBLIC KESTRUNE_STATIC)
  target_compile_definitions(kestrune_objects PRIVATE KESTRUNE_STATIC)
elseif(KESTRUNE_BUILD_STATIC)
  # The same objects and the same hidden internals as the shared library, as libkestrune.a.
  add_library(kestrune_static STATIC $<TARGET_OBJECTS:kestrune_objects> ${KESTRUNE_RELEASED_ROUTES}
              ${KESTRUNE_LOAD_HOOK})
  kestrune_library_setup(kestrune_static)
  target_compile_definitions(kestrune_static PRIVATE KESTRUNE_BUILDING)
  set_target_properties(kestrune_static PROPERTIES OUTPUT_NAME kestrune
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_library(Kestrune::kestrune_static ALIAS kestrune_static)
  add_library(kestrune::kestrune_static ALIAS kestrune_static)
endif()

# The tests, tools, fuzzers and benchmarks link the core; a build without them (a subproject,
# a packaging build) does not make it.
set_target_properties(kestrune_core PROPERTIES EXCLUDE_FROM_ALL ON)
