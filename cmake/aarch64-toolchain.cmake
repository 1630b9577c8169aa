# 64-bit ARM Linux, cross-compiled on an x86-64 Debian host with clang and
# Debian's arm64 cross libraries (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross, binutils-aarch64-linux-gnu). Unlike
# g++-aarch64-linux-gnu, these can be installed beside g++-multilib.
# Programs run under qemu-aarch64 (qemu-user), which CTest puts in front of
# every test and which the tests put in front of every child they start.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

# Headers and libraries from the cross tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu finds the target's dynamic loader and libraries under this prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${triple})
