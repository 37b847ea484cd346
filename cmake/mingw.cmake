# Cross build for Windows with Debian's mingw-w64, in its POSIX-threads
# flavour (std::mutex and std::thread, which GoogleTest needs; linked
# statically), for the triplet the including toolchain file names
# (KADEX_TARGET_TRIPLET). Test programs run under Wine, through a wrapper
# that keeps its own prefix in the build folder.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${KADEX_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${KADEX_TARGET_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KADEX_TARGET_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KADEX_TARGET_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KADEX_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(KADEX_TARGET_RUNNER wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
