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
#   share/man/man1/zelnfc.1.gz, zelnfc-service.1.gz  their manual pages
#   share/bash-completion/completions/zelnfc      zelnfc's bash completion
#   share/doc/<package>/README.md, guide.md       for each Debian package
#   lib/cmake/ZelNfc/, lib/pkgconfig/zelnfc.pc    for consumers' builds
#   lib/pkgconfig/zelnfc-mock.pc                  the mock, with GoogleMock
# Every path inside the CMake package is relative to the file itself, so the
# tree can be moved or unpacked anywhere. The pkg-config files name the prefix
# installed to (see below). Binaries find their libraries through RUNPATH
# entries relative to $ORIGIN.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ZELNFC_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})

# The Debian packages (ZelNfcPackaging.cmake), whose names the documentation
# directories take: the runtime package is named after the library's
# SONAME, lowercased as Debian names must be.
set(ZELNFC_RUNTIME_PACKAGE "vendor.tavik.hardware.zelnfc-v1-ndk")
set(ZELNFC_DEVELOPMENT_PACKAGE "${ZELNFC_RUNTIME_PACKAGE}-dev")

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

# zelnfc_install_manual_pages(<page>...): installs manual pages (roff files
# named <name>.<section>) into share/man/man<section>, beside the programs,
# compressed with gzip -9n as Debian's policy asks (-n: no name or time in
# the header, so that the same page always makes the same file).
function(zelnfc_install_manual_pages)
  if(NOT ZELNFC_INSTALL)
    return()
  endif()
  find_program(ZELNFC_GZIP gzip REQUIRED)
  set(compressed "")
  foreach(page IN LISTS ARGN)
    get_filename_component(name "${page}" NAME)
    string(REGEX MATCH "[0-9]$" section "${name}")
    set(copy "${PROJECT_BINARY_DIR}/man/${name}")
    add_custom_command(OUTPUT "${copy}.gz"
      COMMAND ${CMAKE_COMMAND} -E copy "${page}" "${copy}"
      COMMAND ${ZELNFC_GZIP} -9nf "${copy}"
      DEPENDS "${page}"
      COMMENT "Compressing the manual page ${name}"
      VERBATIM)
    install(FILES "${copy}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT runtime)
    list(APPEND compressed "${copy}.gz")
  endforeach()
  add_custom_target(zelnfc_manual_pages ALL DEPENDS ${compressed})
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

# pkg-config: the files name the prefix installed to, so that the paths
# pkg-config gives are whole ones: /usr/lib/zelnfc-host, not
# /usr/lib/pkgconfig/../../lib/zelnfc-host, a RUNPATH that would fail
# wherever only the runtime package, without /usr/lib/pkgconfig, is
# installed. That prefix is known only when installing
# (cmake --install --prefix, or /usr under cpack), so the files are written
# then, from templates that hold everything else. A tree moved after it was
# installed is used with `pkg-config --define-prefix`, which takes the prefix
# from the place of the file.
set(ZELNFC_PC_PREFIX "@ZELNFC_PC_PREFIX@")
foreach(pc zelnfc zelnfc-mock)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in @ONLY)
endforeach()
install(CODE "set(ZELNFC_PC_DIR \"${PROJECT_BINARY_DIR}/pkgconfig\")" COMPONENT development)
install(CODE [[
  # The prefix as a whole path without a trailing /, "" for /.
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE ZELNFC_PC_PREFIX)
  string(REGEX REPLACE "/+$" "" ZELNFC_PC_PREFIX "${ZELNFC_PC_PREFIX}")
  foreach(pc zelnfc zelnfc-mock)
    configure_file("${ZELNFC_PC_DIR}/${pc}.pc.in" "${ZELNFC_PC_DIR}/${pc}.pc" @ONLY)
  endforeach()
]] COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/zelnfc.pc ${PROJECT_BINARY_DIR}/pkgconfig/zelnfc-mock.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The documentation of the library and the tools, in each package's own
# directory (the tools' manual pages come with them, from tools/).
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/guide.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZELNFC_RUNTIME_PACKAGE} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/guide.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZELNFC_DEVELOPMENT_PACKAGE} COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/ZelNfcPackaging.cmake)
