# 64-bit x86 Windows, cross-compiled with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64).
set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
