# korvan_win32_exports(target def): a DLL whose stdcall exports carry no
# decoration (SLI, not SLI@4), with an import library target.lib. --kill-at
# strips the names in the linker's own import library too, so a caller's
# SLI@4 would not resolve; the import library is rewritten from the .def so
# the decorated names import the undecorated exports.
function(korvan_win32_exports target def)
  if(NOT WIN32)
    return()
  endif()
  target_sources(${target} PRIVATE ${def})
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
  if(CMAKE_DLLTOOL)
    set(tool ${CMAKE_DLLTOOL})
  else()
    find_program(KORVAN_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
    set(tool ${KORVAN_DLLTOOL})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${tool} -k -d ${def} -D ${target}.dll -l $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
endfunction()
