# find_package(KadexPlugin): the SDK for kadex decoder plugins.
#
# Gives the interface target Kadex::plugin. Linking a plugin to it adds the
# folder of kadex_plugin.h and, when the plugin is built for Windows with a
# GNU toolchain (mingw-w64), the link flags kadex needs of it:
#   -Wl,--kill-at   export ZorvikModules under its plain name, not the
#                   decorated stdcall name _ZorvikModules@4;
#   -static-libgcc  need no libgcc DLL beside the standalone kadex.exe.
# A C++ plugin also wants -static-libstdc++ for the same reason.
#
# The files are found relative to this one, so the SDK can be moved as a
# whole (the Windows zip is unpacked anywhere).
get_filename_component(_kadex_plugin_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT EXISTS "${_kadex_plugin_prefix}/include/kadex/kadex_plugin.h")
  set(KadexPlugin_FOUND FALSE)
  set(KadexPlugin_NOT_FOUND_MESSAGE "kadex_plugin.h is not in ${_kadex_plugin_prefix}/include/kadex")
  return()
endif()

if(NOT TARGET Kadex::plugin)
  add_library(Kadex::plugin INTERFACE IMPORTED)
  set_target_properties(Kadex::plugin PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_kadex_plugin_prefix}/include/kadex")
  if(WIN32 AND NOT MSVC)
    set_target_properties(Kadex::plugin PROPERTIES INTERFACE_LINK_OPTIONS "-Wl,--kill-at;-static-libgcc")
  endif()
endif()

unset(_kadex_plugin_prefix)
