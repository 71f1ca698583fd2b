# Runs the user's install command against a built tree with a scratch home
# and checks that each format lands where its hosts look.
#
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -P check_user_install.cmake
foreach(var SOURCE_DIR BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_user_install: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# A file left by an earlier install must not survive the next one.
file(MAKE_DIRECTORY ${WORK_DIR}/.lv2/zolv-lowpass.lv2)
file(WRITE ${WORK_DIR}/.lv2/zolv-lowpass.lv2/stale.ttl "")

execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR}
                        ${SOURCE_DIR}/scripts/install-plugins --build-dir ${BUILD_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_user_install: install-plugins failed (${status}):\n${out}${errors}")
endif()

foreach(path
    .lv2/zolv-lowpass.lv2/manifest.ttl
    .lv2/zolv-lowpass.lv2/zolv_lowpass_lv2.so
    .lv2/zolv-lowpass.lv2/libzolv_lowpass.so
    .clap/zolv-lowpass/zolv-lowpass.clap
    .clap/zolv-lowpass/libzolv_lowpass.so
    .vst3/zolv-lowpass.vst3/Contents
    .vst3/zolv-lowpass-mono.vst3/Contents)
  if(NOT EXISTS ${WORK_DIR}/${path})
    message(FATAL_ERROR "check_user_install: ${path} was not installed:\n${out}")
  endif()
endforeach()
if(EXISTS ${WORK_DIR}/.lv2/zolv-lowpass.lv2/stale.ttl)
  message(FATAL_ERROR "check_user_install: a file of the earlier install survived")
endif()

execute_process(COMMAND ${SOURCE_DIR}/scripts/install-plugins --only aax
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 2 OR NOT errors MATCHES "unknown format aax")
  message(FATAL_ERROR "check_user_install: an unknown format was not refused (${status}): ${errors}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
