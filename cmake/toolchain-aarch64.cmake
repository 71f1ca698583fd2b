# 64-bit ARM Linux, cross-built with clang against Debian's arm64 libraries
# (the cross C++ library and C library from the *-arm64-cross packages, and
# the arm64 multiarch packages for libsndfile and GoogleTest). Debian's GCC
# cross compilers are not used: installing them removes g++-multilib, which
# the i386 product needs.
#
# The programs do not run on this machine: CMake puts the emulator in front
# of every build step that names a target, and of the tests it discovers and
# runs; the tests' own program spawner does the same for target programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZOLV_TARGET aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZOLV_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZOLV_TARGET})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_LIBRARY_ARCHITECTURE ${ZOLV_TARGET})
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZOLV_TARGET}/pkgconfig:/usr/share/pkgconfig")
# An absolute path: programs started by posix_spawn do not search PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
# Debian has no arm64 Google Benchmark package: no benchmarks in this build.
set(ZOLV_BUILD_BENCHMARKS OFF CACHE BOOL "Build the benchmark programs")
