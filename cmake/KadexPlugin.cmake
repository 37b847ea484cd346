# kadex_add_plugin(NAME source...)
# Builds a decoder plugin the way a third party would: a shared library with
# the plain "ZorvikModules" export, named NAME.dll on Windows and NAME.so on
# Linux (no "lib" prefix), placed in ${CMAKE_BINARY_DIR}/plugin unless
# OUTPUT_DIRECTORY says otherwise.
function(kadex_add_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "" ${ARGN})
  add_library(${name} MODULE ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include/kadex)
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugin)
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  if(WIN32)
    # stdcall exports come out as _ZorvikModules@4 without --kill-at; and a
    # plugin beside a standalone exe must not need libgcc's or libstdc++'s DLL.
    target_link_options(${name} PRIVATE -Wl,--kill-at -static-libgcc -static-libstdc++ -static)
  endif()
endfunction()
