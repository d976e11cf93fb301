# 64-bit ARM, the devices' own architecture, with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and its sysroot /usr/aarch64-linux-gnu. The tests
# run under qemu-user (qemu-aarch64), with no binfmt support needed: CTest
# starts every test program through CMAKE_CROSSCOMPILING_EMULATOR, and the
# tests start the programs they run through it too.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZELNFC_CROSS_TRIPLE aarch64-linux-gnu)
set(ZELNFC_CROSS_SYSROOT /usr/${ZELNFC_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${ZELNFC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZELNFC_CROSS_TRIPLE}-g++)

# Libraries and packages come from the target's tree only (the host's
# GoogleTest and Google Benchmark are x86-64); programs from the host's.
set(CMAKE_FIND_ROOT_PATH ${ZELNFC_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZELNFC_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELNFC_QEMU_AARCH64} -L ${ZELNFC_CROSS_SYSROOT})

set(ZELNFC_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
