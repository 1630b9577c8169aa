# 32-bit x86 Windows, the program as it was first built, cross-compiled with
# MinGW-w64 (Debian: g++-mingw-w64-i686).
set(mingw_triple i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
