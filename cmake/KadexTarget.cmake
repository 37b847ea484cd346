# The target this build is for, in one place. A cross toolchain file names
# it (cmake/mingw-*.cmake); without one the build is for this machine:
#   KADEX_TARGET_NAME       native, windows, windows64: the preset's name,
#                           and the name of the third-party cache
#   KADEX_TARGET_TRIPLET    the compiler's target triplet
#   KADEX_TARGET_SYSTEM     what packages are named for (Linux, win32, win64)
#   KADEX_TARGET_RUNNER     how its programs run here: "" (directly) or wine
#   KADEX_WINE_ARCH         Wine's prefix architecture (win32, win64)
#   KADEX_TARGET_POINTER_BYTES  4 or 8: the plugin ABI's layout follows it
# target.json adds the toolchain file of a cross build (for the builds the
# tests make themselves) and
#   KADEX_NATIVE_BUILD      (a cross build) the native build folder its
#                           output is compared with
# Everything else that differs between targets asks these, and the tests
# read them from ${CMAKE_BINARY_DIR}/target.json.
if(NOT DEFINED KADEX_TARGET_NAME)
  set(KADEX_TARGET_NAME native)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE KADEX_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(KADEX_TARGET_SYSTEM ${CMAKE_SYSTEM_NAME})
  set(KADEX_TARGET_RUNNER "")
  set(KADEX_WINE_ARCH "")
endif()
set(KADEX_TARGET_POINTER_BYTES ${CMAKE_SIZEOF_VOID_P})
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(_kadex_toolchain_file ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  # The Windows plugins' output is compared with the native build's.
  set(KADEX_NATIVE_BUILD ${PROJECT_SOURCE_DIR}/build/native CACHE PATH
      "native build folder (the native preset's) for the Windows output tests")
else()
  set(_kadex_toolchain_file "")
  set(KADEX_NATIVE_BUILD "")
endif()

if(KADEX_TARGET_RUNNER STREQUAL "wine")
  set(KADEX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  # The loader of the prefix's own architecture. Debian's wine command
  # starts a 64-bit program from the 32-bit loader, through start.exe in a
  # process of its own: a signal sent to the process the caller started
  # never reaches the program (Ctrl+C among them).
  if(KADEX_WINE_ARCH STREQUAL "win64")
    find_program(KADEX_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine)
  endif()
  if(NOT KADEX_WINE_LOADER)
    set(KADEX_WINE_LOADER wine)
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(_kadex_runner "[\"${CMAKE_BINARY_DIR}/wine-run\"]")
else()
  set(_kadex_runner "[]")
endif()
if(WIN32)
  set(_kadex_windows true)
else()
  set(_kadex_windows false)
endif()
if(KADEX_SANITIZE)
  set(_kadex_sanitized true)
else()
  set(_kadex_sanitized false)
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/target.json CONTENT [=[{
  "name": "@KADEX_TARGET_NAME@",
  "triplet": "@KADEX_TARGET_TRIPLET@",
  "system": "@KADEX_TARGET_SYSTEM@",
  "windows": @_kadex_windows@,
  "executable_suffix": "@CMAKE_EXECUTABLE_SUFFIX@",
  "library_suffix": "@CMAKE_SHARED_MODULE_SUFFIX@",
  "runner": @_kadex_runner@,
  "wine_arch": "@KADEX_WINE_ARCH@",
  "wine_prefix": "@KADEX_WINEPREFIX@",
  "pointer_bytes": @KADEX_TARGET_POINTER_BYTES@,
  "sanitized": @_kadex_sanitized@,
  "source_dir": "@PROJECT_SOURCE_DIR@",
  "toolchain_file": "@_kadex_toolchain_file@",
  "native_build": "@KADEX_NATIVE_BUILD@"
}
]=] @ONLY)
