# The Windows install folder a user copies, the release ZIP of it, and
# install-plugins.cmd run under wine into scratch system folders.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DEMULATOR=... -P check_windows_install.cmake
foreach(var BUILD_DIR WORK_DIR EMULATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_windows_install: ${var} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_windows_install: cmake --install failed (${status})")
endif()

set(layout
  bin/zolv_lowpass.dll
  include/zolv/zolv_dsp.h
  include/zolv/zolv_os.h
  include/zolv/zolv_os_types.h
  include/zolv/zolv_types.h
  CLAP/zolv-lowpass/zolv-lowpass.clap
  CLAP/zolv-lowpass/zolv_lowpass.dll
  VST3/zolv-lowpass.vst3/Contents/x86_64-win/zolv-lowpass.vst3
  VST3/zolv-lowpass.vst3/Contents/x86_64-win/zolv_lowpass.dll
  VST3/zolv-lowpass-mono.vst3/Contents/x86_64-win/zolv-lowpass-mono.vst3
  VST3/zolv-lowpass-mono.vst3/Contents/x86_64-win/zolv_lowpass.dll
  LV2/zolv-lowpass.lv2/manifest.ttl
  LV2/zolv-lowpass.lv2/zolv-lowpass.ttl
  LV2/zolv-lowpass.lv2/zolv_lowpass_lv2.dll
  LV2/zolv-lowpass.lv2/zolv_lowpass.dll
  install-plugins.cmd
  LICENSE)
foreach(path ${layout})
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "check_windows_install: ${path} was not installed")
  endif()
endforeach()
foreach(path include/zolv/zolv_mspace_internal.h lib/libzolv_lowpass.dll.a)
  if(EXISTS ${prefix}/${path})
    message(FATAL_ERROR "check_windows_install: ${path} should not be installed")
  endif()
endforeach()
# The data files name the Windows binary.
file(READ ${prefix}/LV2/zolv-lowpass.lv2/manifest.ttl manifest)
if(NOT manifest MATCHES "lv2:binary <zolv_lowpass_lv2.dll>")
  message(FATAL_ERROR "check_windows_install: the LV2 manifest does not name zolv_lowpass_lv2.dll")
endif()

# The release archive holds the same folder under one top-level folder.
execute_process(COMMAND cpack -G ZIP -B ${WORK_DIR}/package
  WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
file(GLOB zips ${WORK_DIR}/package/*.zip)
list(LENGTH zips count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "check_windows_install: cpack made no ZIP (${status}):\n${out}${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zips} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
get_filename_component(top ${zips} NAME_WE)
string(REGEX REPLACE "\\.zip$" "" top "${zips}")
get_filename_component(top ${top} NAME)
foreach(path ${layout})
  string(FIND "${listing}" "${top}/${path}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "check_windows_install: the ZIP has no ${top}/${path}:\n${listing}")
  endif()
endforeach()

# install-plugins.cmd into scratch folders, one of them holding a stale file
# of an earlier install, which must go.
set(target ${WORK_DIR}/target)
file(MAKE_DIRECTORY ${target}/LV2/zolv-lowpass.lv2)
file(WRITE ${target}/LV2/zolv-lowpass.lv2/stale.ttl "")
string(REPLACE "/" "\\" windowsTarget "Z:${target}")
execute_process(COMMAND ${EMULATOR} cmd /c install-plugins.cmd
                        "${windowsTarget}\\CLAP" "${windowsTarget}\\VST3" "${windowsTarget}\\LV2"
  WORKING_DIRECTORY ${prefix} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_windows_install: install-plugins.cmd failed (${status}):\n${out}${errors}")
endif()
foreach(path
    CLAP/zolv-lowpass/zolv-lowpass.clap
    CLAP/zolv-lowpass/zolv_lowpass.dll
    VST3/zolv-lowpass.vst3/Contents/x86_64-win/zolv-lowpass.vst3
    VST3/zolv-lowpass-mono.vst3/Contents/x86_64-win/zolv_lowpass.dll
    LV2/zolv-lowpass.lv2/manifest.ttl
    LV2/zolv-lowpass.lv2/zolv_lowpass_lv2.dll)
  if(NOT EXISTS ${target}/${path})
    message(FATAL_ERROR "check_windows_install: install-plugins.cmd did not install ${path}:\n${out}")
  endif()
endforeach()
if(EXISTS ${target}/LV2/zolv-lowpass.lv2/stale.ttl)
  message(FATAL_ERROR "check_windows_install: a file of an earlier install survived install-plugins.cmd")
endif()
