# Install rules, the CMake package, the pkg-config file and the Debian
# packages.
#
# Installed layout, under any prefix:
#   lib/vendor.tavik.hardware.zelnfc-V1-ndk.so    the library (its SONAME)
#   lib/zelnfc-host/libbinder_ndk.so              the host platform, kept out
#                                                 of the system's library path
#   include/zelnfc/{android,aidl}/...             object layer and interface
#   include/zelnfc-host/{android,binder_host}/... the host platform's headers
#   bin/zelnfc, bin/zelnfc-service                the tools
#   lib/cmake/ZelNfc/, lib/pkgconfig/zelnfc.pc    for consumers' builds
#   lib/pkgconfig/zelnfc-mock.pc                  the mock, with GoogleMock
# Every path inside the package files is relative to the file itself, so the
# tree can be moved or unpacked anywhere. Binaries find their libraries
# through RUNPATH entries relative to $ORIGIN.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ZELNFC_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})

set(ZELNFC_INSTALL_HOST_LIBDIR "${CMAKE_INSTALL_LIBDIR}/zelnfc-host")
set(ZELNFC_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/zelnfc")
set(ZELNFC_INSTALL_HOST_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/zelnfc-host")
set(ZELNFC_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZelNfc")

# RUNPATH entry, relative to $ORIGIN, from directory `from` to directory `to`
# (both relative to the prefix).
function(zelnfc_origin_path out from to)
  file(RELATIVE_PATH relative "/prefix/${from}" "/prefix/${to}")
  if(relative STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${relative}" PARENT_SCOPE)
  endif()
endfunction()

zelnfc_origin_path(lib_to_host "${CMAKE_INSTALL_LIBDIR}" "${ZELNFC_INSTALL_HOST_LIBDIR}")
zelnfc_origin_path(bin_to_lib "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
zelnfc_origin_path(bin_to_host "${CMAKE_INSTALL_BINDIR}" "${ZELNFC_INSTALL_HOST_LIBDIR}")
set(ZELNFC_PROGRAM_INSTALL_RPATH "${bin_to_lib};${bin_to_host}")

set_target_properties(vendor.tavik.hardware.zelnfc-V1-ndk PROPERTIES
  EXPORT_NAME zelnfc
  INSTALL_RPATH "${lib_to_host}")
target_include_directories(vendor.tavik.hardware.zelnfc-V1-ndk PUBLIC
  $<INSTALL_INTERFACE:${ZELNFC_INSTALL_INCLUDEDIR}>)
target_include_directories(binder_ndk PUBLIC
  $<INSTALL_INTERFACE:${ZELNFC_INSTALL_HOST_INCLUDEDIR}>)
target_include_directories(zelnfc_mock INTERFACE
  $<INSTALL_INTERFACE:${ZELNFC_INSTALL_INCLUDEDIR}>)

# zelnfc_install_programs(<target>...): installs programs into bin/, where they
# find the library and the host platform.
function(zelnfc_install_programs)
  if(NOT ZELNFC_INSTALL)
    return()
  endif()
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "${ZELNFC_PROGRAM_INSTALL_RPATH}")
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()

if(NOT ZELNFC_INSTALL)
  return()
endif()

install(TARGETS vendor.tavik.hardware.zelnfc-V1-ndk EXPORT ZelNfcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS binder_ndk EXPORT ZelNfcTargets
  LIBRARY DESTINATION ${ZELNFC_INSTALL_HOST_LIBDIR} COMPONENT runtime)
# GoogleMock built in this tree (ZELNFC_GTEST_FROM_SOURCE) is not installed,
# so neither is the mock's CMake target; its header is, as always.
if(NOT ZELNFC_GTEST_FROM_SOURCE)
  install(TARGETS zelnfc_mock EXPORT ZelNfcMockTargets)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include_cpp/ ${PROJECT_SOURCE_DIR}/interface/
  ${PROJECT_SOURCE_DIR}/testing/
  DESTINATION ${ZELNFC_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
  DESTINATION ${ZELNFC_INSTALL_HOST_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT ZelNfcTargets NAMESPACE ZelNfc::
  DESTINATION ${ZELNFC_INSTALL_CMAKEDIR} COMPONENT development)
if(NOT ZELNFC_GTEST_FROM_SOURCE)
  install(EXPORT ZelNfcMockTargets NAMESPACE ZelNfc::
    DESTINATION ${ZELNFC_INSTALL_CMAKEDIR} COMPONENT development)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZelNfcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZelNfcConfig.cmake
  INSTALL_DESTINATION ${ZELNFC_INSTALL_CMAKEDIR}
  NO_SET_AND_CHECK_MACRO)
# One version of the interface per library name: a consumer asking for 1.x
# gets any 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZelNfcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZelNfcConfig.cmake ${PROJECT_BINARY_DIR}/ZelNfcConfigVersion.cmake
  DESTINATION ${ZELNFC_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the file's own place.
file(RELATIVE_PATH ZELNFC_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ZELNFC_PC_TO_PREFIX "${ZELNFC_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelnfc.pc.in ${PROJECT_BINARY_DIR}/zelnfc.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelnfc-mock.pc.in ${PROJECT_BINARY_DIR}/zelnfc-mock.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelnfc.pc ${PROJECT_BINARY_DIR}/zelnfc-mock.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/ZelNfcPackaging.cmake)
