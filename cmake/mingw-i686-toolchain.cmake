# 32-bit x86 Windows, the program as it was first built, cross-compiled with
# MinGW-w64 (Debian: g++-mingw-w64-i686). Only src/ is built, against the
# toolchain's own platform headers and import libraries. The result cannot
# run here; the tests inspect it instead.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(LOCK_LIFECYCLE_PE_MACHINE i386 CACHE STRING "Machine that the .exe must be built for")

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# Look for libraries and headers in the toolchain's own tree only.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
