# 32-bit x86 with Debian's cross toolchain (g++-i686-linux-gnu): size_t,
# long and pointers are 32 bits, and 64-bit values inside structures are
# aligned to 4 bytes, not 8 as on 64-bit ARM and x86-64. The programs run
# natively on an x86-64 kernel, through Debian's 32-bit runtime (libc6-i386,
# lib32stdc++6), so the whole suite runs at full speed, the 2 GiB
# allocations and the cross-process tests included. (g++-multilib's -m32
# would do as well, but Debian does not let it be installed beside any
# cross compiler, the aarch64 one among them.)
#
#   cmake -S . -B build-i686 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZELNFC_CROSS_TRIPLE i686-linux-gnu)
set(ZELNFC_CROSS_SYSROOT /usr/${ZELNFC_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${ZELNFC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZELNFC_CROSS_TRIPLE}-g++)

# Libraries and packages from the target's tree only (the host's GoogleTest
# and Google Benchmark are x86-64); programs from the host's.
set(CMAKE_FIND_ROOT_PATH ${ZELNFC_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No emulator: the kernel runs these programs itself.
set(ZELNFC_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
