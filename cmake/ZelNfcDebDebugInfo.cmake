# Run by cpack (CPACK_PRE_BUILD_SCRIPTS, see ZelNfcPackaging.cmake) once the
# components are staged: strips every program and library staged for the
# runtime package and moves its debug information into the debug package's
# tree, as /usr/lib/debug/.build-id/<first two digits>/<the rest>.debug of
# its build ID, where gdb looks for it. Only the staged copies change; the
# build tree keeps its binaries whole.
#
# CPack's own CPACK_DEBIAN_DEBUGINFO_PACKAGE would do the same, but with it
# CPack gives the runtime package, whose library is in /usr/lib, postinst and
# postrm scripts that run ldconfig, as it does with
# CPACK_DEBIAN_PACKAGE_SHLIBDEPS (see ZelNfcDebDepends.cmake).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}/runtime")
set(debug_stage "${CPACK_TEMPORARY_DIRECTORY}/debug")
include("${CMAKE_CURRENT_LIST_DIR}/ZelNfcStagedBinaries.cmake")
zelnfc_staged_binaries(binaries "${stage}" ZelNfcDebDebugInfo)

# run(<command>...): runs it, and stops cpack when it fails.
function(run)
  execute_process(COMMAND ${ARGN}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "ZelNfcDebDebugInfo: ${command} failed (${result}): ${errors}${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

foreach(binary IN LISTS binaries)
  # A binary without a build ID would have its debug information where
  # nothing looks for it: the linker's --build-id is needed (GCC on Debian
  # passes it by default).
  run("${CPACK_ZELNFC_READELF}" -n "${binary}")
  if(NOT output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "ZelNfcDebDebugInfo: ${binary} has no build ID")
  endif()
  set(debug_file "${debug_stage}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debug_dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  run("${CPACK_ZELNFC_OBJCOPY}" --only-keep-debug "${binary}" "${debug_file}")
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # --strip-unneeded keeps what the dynamic linker needs of a library and
  # drops the rest, the symbol table with the debug information.
  run("${CPACK_ZELNFC_OBJCOPY}" --strip-unneeded "${binary}")
endforeach()
