# cpack in a build folder packs the installed layout:
#   Linux:   kadex_VERSION_ARCH.deb, its dependencies worked out by
#            dpkg-shlibdeps from what the programs and plugins link (and
#            the libraries plugins load themselves: libsndfile, libfluidsynth), and
#            kadex-VERSION-Linux.tar.gz, the same tree to unpack anywhere;
#   Windows: kadex-VERSION-win32.zip (win64 for the 64-bit target), one
#            folder to unpack anywhere.
set(CPACK_PACKAGE_NAME kadex)
set(CPACK_PACKAGE_VENDOR "the kadex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line audio-to-WAV converter with decoder plugins")
set(CPACK_PACKAGE_DESCRIPTION
  "kadex turns one audio file into a WAV file, or a WAV stream on standard\n"
  "output. It decodes nothing itself: decoder plugins in the folder plugin\n"
  "beside the program do, the first whose extension list holds the input's\n"
  "extension; kadex(1) lists the bundled ones and the formats they read.\n"
  "The package also holds kadex-plugin-check, which checks a plugin against\n"
  "the plugin interface, and the SDK for writing plugins: the header, a\n"
  "pkg-config file, a CMake package and an example.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME ${KADEX_TARGET_SYSTEM})
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the kadex developers <maintainers@users.noreply.c-seed-56e0ac44.example>")
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Libraries a plugin loads itself, which dpkg-shlibdeps can't see: each
  # plugin's CMake file names its own (global property
  # KADEX_DEBIAN_DEPENDS).
  get_property(kadex_loaded_libraries GLOBAL PROPERTY KADEX_DEBIAN_DEPENDS)
  if(kadex_loaded_libraries)
    list(JOIN kadex_loaded_libraries ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  endif()
endif()
include(CPack)
