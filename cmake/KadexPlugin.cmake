# kadex_add_plugin(NAME source...)
# Builds a decoder plugin the way a third party would: a shared library with
# the plain "ZorvikModules" export, named NAME.dll on Windows and NAME.so on
# Linux (no "lib" prefix), placed in ${CMAKE_BINARY_DIR}/plugin unless
# OUTPUT_DIRECTORY says otherwise.
function(kadex_add_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "" ${ARGN})
  add_library(${name} MODULE ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/plugins)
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
  else()
    # Each plugin is loaded (and, unless it is chosen, unloaded) on every
    # run: a C++ plugin carrying the bits of the runtime it uses spares
    # every run the load of libstdc++.so. Hidden, so that no plugin's copy
    # is bound in place of another's. Not under the sanitizers, whose
    # runtime takes over the allocator and the exceptions of the process.
    get_directory_property(options COMPILE_OPTIONS)
    if(NOT options MATCHES "-fsanitize=")
      target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
      target_compile_definitions(${name} PRIVATE KADEX_STATIC_CXX_RUNTIME)
    endif()
  endif()
endfunction()
