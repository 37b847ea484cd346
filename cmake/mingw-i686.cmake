# 32-bit Windows, the shipped Windows target (the windows preset).
set(KADEX_TARGET_NAME windows)
set(KADEX_TARGET_TRIPLET i686-w64-mingw32)
set(KADEX_TARGET_SYSTEM win32)
set(KADEX_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
