# Helpers every plug-in format's CMake file shares.

# A plug-in module of our own: one source over the adapter core, loaded by a
# host with dlopen or LoadLibrary, exporting only what its export list names:
# MAP, a version script (ELF), or on Windows the module definition file
# beside it with the same stem (.def).
#   zolv_add_plugin_module(TARGET SOURCE MAP OUTPUT_NAME SUFFIX DIR INCLUDES...)
function(zolv_add_plugin_module target source map output_name suffix dir)
  add_library(${target} MODULE ${source})
  target_include_directories(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE zolv_adapter_core)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${output_name}
    SUFFIX ${suffix}
    LIBRARY_OUTPUT_DIRECTORY ${dir})
  if(WIN32)
    # The .def file alone decides the export table, whatever carries dllexport.
    string(REGEX REPLACE "\\.map$" ".def" def ${map})
    target_sources(${target} PRIVATE ${def})
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,-z,defs)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
  endif()
endfunction()

# A copy of the effect library in dir, where the format's module loads it
# from (never from the system's library folders).
function(zolv_copy_effect_into dir what)
  add_custom_command(
    OUTPUT ${dir}/${ZOLV_EFFECT_FILE_NAME}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zolv_lowpass> ${dir}/${ZOLV_EFFECT_FILE_NAME}
    DEPENDS zolv_lowpass
    COMMENT "Copying the effect library into ${what}"
    VERBATIM)
endfunction()
