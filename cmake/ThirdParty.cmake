# The third-party libraries that bundled plugins link statically. At
# configure time third_party/build.sh builds them for this target from
# Debian's source packages, or finds them in its cache, and names their
# prefixes:
#   KADEX_THIRD_PARTY_PREFIXES  one install prefix per library
#   KADEX_THIRD_PARTY_NOTICES   the licence notice of each library
# kadex_link_third_party(TARGET MODULE...) then links a plugin with the
# pkg-config modules named, statically, and nothing of the build machine's.
# The checkout's root, from this file: the fuzz build is a project of its
# own (fuzz/) that builds the plugins too.
get_filename_component(_kadex_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(WIN32)
  set(_kadex_third_party_target windows)
else()
  set(_kadex_third_party_target native)
endif()
message(STATUS "Third-party libraries for ${_kadex_third_party_target}: third_party/build.sh")
execute_process(
  COMMAND ${_kadex_root}/third_party/build.sh ${_kadex_third_party_target}
  OUTPUT_VARIABLE _kadex_prefixes
  RESULT_VARIABLE _kadex_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _kadex_result EQUAL 0)
  message(FATAL_ERROR "third_party/build.sh ${_kadex_third_party_target} failed")
endif()
string(REPLACE "\n" ";" KADEX_THIRD_PARTY_PREFIXES "${_kadex_prefixes}")
file(GLOB _kadex_recipes ${_kadex_root}/third_party/recipes/*.sh)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_kadex_root}/third_party/build.sh ${_kadex_root}/third_party/libraries.txt ${_kadex_recipes})

set(KADEX_THIRD_PARTY_NOTICES "")
set(_kadex_pkgconfig_dirs "")
foreach(prefix IN LISTS KADEX_THIRD_PARTY_PREFIXES)
  file(GLOB _kadex_notice ${prefix}/share/kadex-notices/*.txt)
  list(APPEND KADEX_THIRD_PARTY_NOTICES ${_kadex_notice})
  list(APPEND _kadex_pkgconfig_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" KADEX_THIRD_PARTY_PKG_CONFIG_LIBDIR "${_kadex_pkgconfig_dirs}")

find_package(PkgConfig REQUIRED)

function(kadex_link_third_party target)
  # Only the prefixes built above: the machine's own .pc files stay out.
  # The environment is put back as it was, unset variables unset (an empty
  # PKG_CONFIG_LIBDIR would hide every .pc file from later searches).
  foreach(name PKG_CONFIG_LIBDIR PKG_CONFIG_PATH)
    set(had_${name} FALSE)
    if(DEFINED ENV{${name}})
      set(had_${name} TRUE)
      set(saved_${name} "$ENV{${name}}")
    endif()
  endforeach()
  set(ENV{PKG_CONFIG_LIBDIR} "${KADEX_THIRD_PARTY_PKG_CONFIG_LIBDIR}")
  set(ENV{PKG_CONFIG_PATH} "")
  string(MAKE_C_IDENTIFIER "KADEX_TP_${target}" var)
  # pkg_check_modules keeps its first answer in the cache; a library built
  # again into a new prefix must be asked for afresh.
  unset(__pkg_config_checked_${var} CACHE)
  pkg_check_modules(${var} REQUIRED ${ARGN})
  foreach(name PKG_CONFIG_LIBDIR PKG_CONFIG_PATH)
    if(had_${name})
      set(ENV{${name}} "${saved_${name}}")
    else()
      unset(ENV{${name}})
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${${var}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} PRIVATE ${${var}_STATIC_CFLAGS_OTHER})
  # As link items, after the objects that need them.
  target_link_libraries(${target} PRIVATE ${${var}_STATIC_LDFLAGS})
  if(NOT WIN32)
    # The libraries' own symbols stay inside the plugin: fewer to bind at
    # load time, and none to clash with another plugin's copy.
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    # The C++ runtime too, so that the plugin needs the C library and libm
    # alone, as on Windows. Not under the sanitizers, whose runtime takes
    # over the allocator and the exception machinery of the process.
    # A plugin linked as C (30-ffmpeg) keeps clear of the C++ runtime
    # altogether.
    get_directory_property(options COMPILE_OPTIONS)
    get_target_property(linker_language ${target} LINKER_LANGUAGE)
    if(NOT options MATCHES "-fsanitize=" AND NOT linker_language STREQUAL "C")
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
      target_compile_definitions(${target} PRIVATE KADEX_STATIC_CXX_RUNTIME)
    endif()
  endif()
endfunction()
