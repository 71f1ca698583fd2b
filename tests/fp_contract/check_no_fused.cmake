# Disassembles the effect and the plug-in modules and fails on any fused
# multiply-add instruction: every product is rounded before it is summed on
# every target, or the targets would not round alike. The control, built
# with contraction allowed, must show one, or the check could not fail.
#
#   cmake -DOBJDUMP=... -DCONTROL=module -DFILES="a;b" -DDIRS="x;y" -P check_no_fused.cmake
#
# FILES are checked by name, DIRS for every .so and .clap file in them (the
# plug-in bundles, whatever their modules are called).
foreach(var OBJDUMP CONTROL FILES DIRS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_no_fused: ${var} is not set")
  endif()
endforeach()

# aarch64: fmadd, fmsub, fnmadd, fnmsub and the vector fmla, fmls;
# x86: the FMA3 forms vfmadd132ss ... vfnmsub231pd.
set(fused "[ \t](v?fn?m(add|sub)[a-z0-9]*|fml[as])[ \t.]")

function(fused_lines file out)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file}
    RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check_no_fused: ${OBJDUMP} cannot read ${file}:\n${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]*${fused}[^\n]*" hits "${listing}")
  set(${out} "${hits}" PARENT_SCOPE)
endfunction()

fused_lines(${CONTROL} control)
if(NOT control)
  message(FATAL_ERROR "check_no_fused: the control ${CONTROL} shows no fused instruction: the check cannot fail")
endif()

foreach(dir ${DIRS})
  file(GLOB_RECURSE found ${dir}/*.so ${dir}/*.clap)
  list(APPEND FILES ${found})
endforeach()

set(failed "")
foreach(file ${FILES})
  fused_lines(${file} hits)
  if(hits)
    list(LENGTH hits count)
    list(GET hits 0 first)
    string(APPEND failed "${file}: ${count} fused multiply-adds, the first:${first}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "check_no_fused: contraction happened (build with -ffp-contract=off):\n${failed}")
endif()
list(LENGTH FILES count)
message(STATUS "no fused multiply-add in ${count} modules; the control has one")
