# 64-bit Windows (the windows64 preset), under a 64-bit Wine prefix.
set(KADEX_TARGET_NAME windows64)
set(KADEX_TARGET_TRIPLET x86_64-w64-mingw32)
set(KADEX_TARGET_SYSTEM win64)
set(KADEX_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
