# The WebAssembly build's tests: the unit linked into each test (there are no
# shared libraries to load) and the support code, run under node by the
# toolchain's emulator. The host tests, the tools' and the plug-ins' need
# processes and shared libraries, which WebAssembly lacks.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Exceptions are caught by the tests and the reference host, never by the
# unit, whose code stays free of emscripten's exception wrappers.
target_compile_options(gtest PRIVATE -fexceptions -w)
target_compile_options(gtest_main PRIVATE -fexceptions -w)
target_compile_options(zolv_host PRIVATE -fexceptions)

include(GoogleTest)

add_library(zolv_test_support STATIC support/mspace_check.cpp support/os_probe_posix.cpp support/pool_env.cpp)
target_include_directories(zolv_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zolv_test_support PUBLIC zolv_core zolv_host gtest)
target_compile_options(zolv_test_support PRIVATE -fexceptions)

set(ZOLV_WASM_TESTS
  test_lowpass_design test_lowpass_read test_lowpass_stability test_lowpass_unit
  test_memory_bitmap test_memory_entry test_memory_pool test_memorytracker
  test_mspace test_mspace_check test_string test_simd_layer
  test_os_web)
foreach(test_name ${ZOLV_WASM_TESTS})
  add_executable(${test_name} ${test_name}.cpp)
  target_link_libraries(${test_name} PRIVATE zolv_test_support gtest_main)
  # Unoptimised WebAssembly runs the test drivers' loops some eighty times
  # slower than -O1 (the stability grid at 192 kHz: 150 s against 2 s).
  target_compile_options(${test_name} PRIVATE -O1 -fexceptions)
  target_compile_definitions(${test_name} PRIVATE
    ZOLV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZOLV_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  # node reads the test's files from the real file system; the stress cases
  # grow the heap well beyond its start.
  target_link_options(${test_name} PRIVATE -fexceptions -sNODERAWFS=1 -sALLOW_MEMORY_GROWTH=1
    -sEXIT_RUNTIME=1)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endforeach()
# The SIMD layer's SSE2 backend, on wasm SIMD here, against its plain one.
target_sources(test_simd_layer PRIVATE simd/simd_native.cpp simd/simd_scalar.cpp)
target_include_directories(test_simd_layer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/simd)
