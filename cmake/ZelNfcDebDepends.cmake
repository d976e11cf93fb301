# Run by cpack (CPACK_PRE_BUILD_SCRIPTS, see ZelNfcPackaging.cmake) once the
# components are staged: the runtime package's Depends, from dpkg-shlibdeps
# on every program and library staged for it, as CPack's
# CPACK_DEBIAN_PACKAGE_SHLIBDEPS would make them but without the maintainer
# scripts that come with that.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}/runtime")
include("${CMAKE_CURRENT_LIST_DIR}/ZelNfcStagedBinaries.cmake")
zelnfc_staged_binaries(binaries "${stage}" ZelNfcDebDepends)

# dpkg-shlibdeps wants debian/control in its working directory, and a DEBIAN
# directory at the root of the package's tree to resolve $ORIGIN in there:
# the package's own libraries are then its own, not dependencies. Both go
# before the tree is packed.
file(WRITE "${stage}/debian/control" "")
file(MAKE_DIRECTORY "${stage}/DEBIAN")
execute_process(COMMAND dpkg-shlibdeps -O ${binaries}
  WORKING_DIRECTORY "${stage}"
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${stage}/debian" "${stage}/DEBIAN")
if(NOT result EQUAL 0 OR NOT output MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "ZelNfcDebDepends: dpkg-shlibdeps failed (${result}): ${errors}${output}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
