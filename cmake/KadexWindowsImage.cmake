include_guard(GLOBAL)
# kadex_windows_image(TARGET)
# Lays out the PE file of TARGET (kadex.exe, a bundled plugin) for a quick
# load under Wine; nothing on other targets.
#
# Sections at file offsets a page apart: Wine maps such a section straight
# from the file, and reads any other into memory in whole at every load.
# Measured on the listing with the seven bundled DLLs (medians of 41 runs),
# the client's CPU time went from 77 to 64 ms.
#
# No debug sections in the image: they are part of it, so Wine reads them
# too (the listing spent 154 ms on the 92 MB of 25-openmpt's). They go to
# .debug/NAME.debug beside the file, where a debugger finds them through the
# link left in it; the plugin walk passes over that folder, whose name
# starts with a dot.
#
# 32-bit: the start-up code's lookup of libgcc's DLL answered without asking
# Wine (platform/libgcc_lookup_win32.c), 2 ms at every load of the file.
function(kadex_windows_image target)
  if(NOT WIN32)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--file-alignment,0x1000)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/libgcc_lookup_win32.c)
    target_link_options(${target} PRIVATE -Wl,--wrap=_imp__GetModuleHandleA@4)
  endif()
  set(debug_dir $<TARGET_FILE_DIR:${target}>/.debug)
  set(debug_file ${debug_dir}/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${debug_dir}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
