# The third-party libraries that bundled plugins link statically. At
# configure time third_party/build.sh builds them for this target from
# Debian's source packages, or finds them in its cache, and names their
# prefixes:
#   KADEX_THIRD_PARTY_PREFIXES  one install prefix per library
#   KADEX_THIRD_PARTY_NOTICES   the licence notice of each library
# kadex_link_third_party(TARGET MODULE...) then links a plugin with the
# pkg-config modules named, statically, and nothing of the build machine's.
# The source tree from this file's place: the fuzz build includes it from a
# project of its own.
get_filename_component(_kadex_source_dir ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(WIN32)
  set(_kadex_third_party_target windows)
else()
  set(_kadex_third_party_target native)
endif()
message(STATUS "Third-party libraries for ${_kadex_third_party_target}: third_party/build.sh")
execute_process(
  COMMAND ${_kadex_source_dir}/third_party/build.sh ${_kadex_third_party_target}
  OUTPUT_VARIABLE _kadex_prefixes
  RESULT_VARIABLE _kadex_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _kadex_result EQUAL 0)
  message(FATAL_ERROR "third_party/build.sh ${_kadex_third_party_target} failed")
endif()
string(REPLACE "\n" ";" KADEX_THIRD_PARTY_PREFIXES "${_kadex_prefixes}")
file(GLOB _kadex_recipes ${_kadex_source_dir}/third_party/recipes/*.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_kadex_source_dir}/third_party/build.sh ${_kadex_source_dir}/third_party/libraries.txt ${_kadex_recipes})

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
  set(saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
  set(saved_path "$ENV{PKG_CONFIG_PATH}")
  set(ENV{PKG_CONFIG_LIBDIR} "${KADEX_THIRD_PARTY_PKG_CONFIG_LIBDIR}")
  set(ENV{PKG_CONFIG_PATH} "")
  string(MAKE_C_IDENTIFIER "KADEX_TP_${target}" var)
  # pkg_check_modules keeps its first answer in the cache for as long as the
  # module names stay the same; a library rebuilt into a new prefix (a new
  # version or recipe) must be asked for again.
  unset(__pkg_config_checked_${var} CACHE)
  pkg_check_modules(${var} REQUIRED ${ARGN})
  set(ENV{PKG_CONFIG_LIBDIR} "${saved_libdir}")
  set(ENV{PKG_CONFIG_PATH} "${saved_path}")
  target_include_directories(${target} PRIVATE ${${var}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} PRIVATE ${${var}_STATIC_CFLAGS_OTHER})
  # As link items, after the objects that need them.
  target_link_libraries(${target} PRIVATE ${${var}_STATIC_LDFLAGS})
  if(NOT WIN32)
    # The libraries' own symbols stay inside the plugin: fewer to bind at
    # load time, and none to clash with another plugin's copy.
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endfunction()
