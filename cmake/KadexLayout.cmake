# Where each part of kadex goes under the install prefix.
#
# Windows: one folder that works wherever it is unpacked (the zip): kadex.exe
# with plugin\ beside it, the checker, the plugin SDK and the texts.
# Linux: the usual tree under a prefix (/usr in the Debian package). The
# program keeps its plugin folder beside it in lib/kadex and is reached
# through a link in bin: kadex looks for plugin/ beside its real executable.
# Every path is relative, so an installed tree can be moved as a whole.
if(WIN32)
  set(KADEX_INSTALL_PROGRAM_DIR .)
  set(KADEX_INSTALL_PLUGIN_DIR plugin)
  set(KADEX_INSTALL_BIN_DIR .)
  set(KADEX_INSTALL_DOC_DIR .)
  set(KADEX_INSTALL_KIT_DIR kit)
else()
  set(KADEX_INSTALL_PROGRAM_DIR lib/kadex)
  set(KADEX_INSTALL_PLUGIN_DIR lib/kadex/plugin)
  set(KADEX_INSTALL_BIN_DIR bin)
  set(KADEX_INSTALL_DOC_DIR share/doc/kadex)
  set(KADEX_INSTALL_KIT_DIR share/doc/kadex/kit)
  set(KADEX_INSTALL_MAN_DIR share/man/man1)
endif()
set(KADEX_INSTALL_NOTICES_DIR ${KADEX_INSTALL_DOC_DIR}/notices)

# The plugin SDK: the same places on both targets, as the pkg-config and
# CMake files find the header relative to themselves.
set(KADEX_INSTALL_INCLUDE_DIR include/kadex)
set(KADEX_INSTALL_PKGCONFIG_DIR share/pkgconfig)
set(KADEX_INSTALL_CMAKE_DIR share/cmake/KadexPlugin)
