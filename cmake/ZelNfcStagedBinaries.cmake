# For cpack's pre-build scripts (ZelNfcDebDepends.cmake, ZelNfcDebDebugInfo.cmake):
# zelnfc_staged_binaries(<out> <stage> <who>) sets <out> to every ELF program
# and library staged under <stage>, links left out, and stops cpack naming
# <who> when there is none.
function(zelnfc_staged_binaries out stage who)
  file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
  set(binaries "")
  foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND binaries "${file}")
    endif()
  endforeach()
  if(NOT binaries)
    message(FATAL_ERROR "${who}: no program or library staged under ${stage}")
  endif()
  set(${out} "${binaries}" PARENT_SCOPE)
endfunction()
