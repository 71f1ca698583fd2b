# Installs a build into a fresh prefix, checks that every installed piece is
# where the GNU layout puts it, and builds and runs a small host against the
# installed headers and library only.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DCXX_FLAGS=...
#         -DBINDIR=... -DLIBDIR=... -DINCLUDEDIR=... [-DEMULATOR=...] -P check_install.cmake
#
# EMULATOR, when set, runs the programs of a cross build.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR CXX BINDIR LIBDIR INCLUDEDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_install: ${var} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_install: cmake --install failed (${status})")
endif()

foreach(path
    ${BINDIR}/zolv-host
    share/man/man1/zolv-host.1
    share/bash-completion/completions/zolv-host
    ${LIBDIR}/zolv/libzolv_lowpass.so
    ${INCLUDEDIR}/zolv/zolv_dsp.h
    ${INCLUDEDIR}/zolv/zolv_types.h
    ${INCLUDEDIR}/zolv/zolv_memory.h
    ${LIBDIR}/lv2/zolv-lowpass.lv2/manifest.ttl
    ${LIBDIR}/lv2/zolv-lowpass.lv2/zolv_lowpass_lv2.so
    ${LIBDIR}/clap/zolv-lowpass/zolv-lowpass.clap
    ${LIBDIR}/clap/zolv-lowpass/libzolv_lowpass.so
    ${LIBDIR}/vst3/zolv-lowpass.vst3
    ${LIBDIR}/vst3/zolv-lowpass-mono.vst3)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "check_install: ${path} was not installed")
  endif()
endforeach()
if(EXISTS ${prefix}/${INCLUDEDIR}/zolv/zolv_mspace_internal.h)
  message(FATAL_ERROR "check_install: an internal header was installed")
endif()

separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(
  COMMAND ${CXX} -std=c++20 -Wall -Wextra -Werror ${flags}
          -I${prefix}/${INCLUDEDIR}
          ${SOURCE_DIR}/tests/install/host_example.cpp -ldl -o ${WORK_DIR}/host_example
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_install: the example host does not build against the installed headers:\n${errors}")
endif()

execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/host_example ${prefix}/${LIBDIR}/zolv/libzolv_lowpass.so
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
message(STATUS "${out}${errors}")
if(NOT status EQUAL 0 OR NOT out MATCHES "ZOLV Lowpass")
  message(FATAL_ERROR "check_install: the example host failed (${status})")
endif()

# The installed command finds the installed plug-in by itself.
execute_process(COMMAND ${EMULATOR} ${prefix}/${BINDIR}/zolv-host info
                        ${prefix}/${LIBDIR}/zolv/libzolv_lowpass.so
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT out MATCHES "ZOLV Lowpass")
  message(FATAL_ERROR "check_install: the installed zolv-host failed (${status}):\n${out}${errors}")
endif()

# Without a plug-in path it finds the installed plug-in by itself, beside it
# in <libdir>/zolv, and says which one it uses.
execute_process(COMMAND ${EMULATOR} ${prefix}/${BINDIR}/zolv-host info
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT out MATCHES "ZOLV Lowpass" OR NOT out MATCHES "${LIBDIR}/zolv/libzolv_lowpass.so")
  message(FATAL_ERROR "check_install: the installed zolv-host info without a plug-in failed (${status}):\n${out}${errors}")
endif()
execute_process(COMMAND ${EMULATOR} ${prefix}/${BINDIR}/zolv-host --version
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT out MATCHES "plug-in: ZOLV Lowpass 1.1.0")
  message(FATAL_ERROR "check_install: the installed zolv-host --version found no plug-in (${status}):\n${out}${errors}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
