# The third-party libraries that bundled plugins link statically.
# kadex_link_third_party(TARGET LIBRARIES name... MODULES module...) has
# third_party/build.sh build the libraries named (those of
# third_party/libraries.txt, with the ones they need) for this target from
# Debian's source packages, or find them in its cache, at configure time;
# then it links TARGET with the pkg-config modules named, statically, and
# nothing of the build machine's.
#
# The global property KADEX_THIRD_PARTY_NOTICES collects the licence
# notice of every library linked so.

# The checkout's root, from this file: the fuzz build is a project of its
# own (fuzz/) that builds the plugins too.
get_filename_component(_kadex_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
# build.sh takes "native", "native-fuzz" or a cross compiler's triplet. A
# project may name the target itself (the fuzz build names native-fuzz, the
# libraries instrumented for it).
if(KADEX_THIRD_PARTY_TARGET)
  set(_kadex_third_party_target ${KADEX_THIRD_PARTY_TARGET})
elseif(CMAKE_CROSSCOMPILING)
  set(_kadex_third_party_target ${KADEX_TARGET_TRIPLET})
else()
  set(_kadex_third_party_target native)
endif()
file(GLOB _kadex_recipes ${_kadex_root}/third_party/recipes/*.sh)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_kadex_root}/third_party/build.sh ${_kadex_root}/third_party/fetch.sh
  ${_kadex_root}/third_party/libraries.txt ${_kadex_recipes})
define_property(GLOBAL PROPERTY KADEX_THIRD_PARTY_NOTICES
  BRIEF_DOCS "The licence notice of each third-party library linked"
  FULL_DOCS "One share/kadex-notices/<name>.txt for each library's prefix.")

find_package(PkgConfig REQUIRED)

# _kadex_third_party_prefixes(OUT NAME...): the install prefix of each
# library named and of each one it needs, built first where needed.
function(_kadex_third_party_prefixes out)
  message(STATUS "Third-party libraries for ${_kadex_third_party_target}: ${ARGN}")
  execute_process(
    COMMAND ${_kadex_root}/third_party/build.sh ${_kadex_third_party_target} ${ARGN}
    OUTPUT_VARIABLE prefixes
    RESULT_VARIABLE result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "third_party/build.sh ${_kadex_third_party_target} ${ARGN} failed")
  endif()
  string(REPLACE "\n" ";" prefixes "${prefixes}")
  foreach(prefix IN LISTS prefixes)
    file(GLOB notice ${prefix}/share/kadex-notices/*.txt)
    get_property(notices GLOBAL PROPERTY KADEX_THIRD_PARTY_NOTICES)
    if(NOT notice IN_LIST notices)
      set_property(GLOBAL APPEND PROPERTY KADEX_THIRD_PARTY_NOTICES ${notice})
    endif()
  endforeach()
  set(${out} ${prefixes} PARENT_SCOPE)
endfunction()

function(kadex_link_third_party target)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;MODULES" ${ARGN})
  _kadex_third_party_prefixes(prefixes ${ARG_LIBRARIES})
  list(TRANSFORM prefixes APPEND /lib/pkgconfig OUTPUT_VARIABLE pkgconfig_dirs)
  string(REPLACE ";" ":" pkg_config_libdir "${pkgconfig_dirs}")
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
  set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_libdir}")
  set(ENV{PKG_CONFIG_PATH} "")
  string(MAKE_C_IDENTIFIER "KADEX_TP_${target}" var)
  # pkg_check_modules keeps its first answer in the cache; a library built
  # again into a new prefix must be asked for afresh.
  unset(__pkg_config_checked_${var} CACHE)
  pkg_check_modules(${var} REQUIRED ${ARG_MODULES})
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
