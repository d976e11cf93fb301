# Debian packages, made with `cpack -G DEB` in a build directory:
#   vendor.tavik.hardware.zelnfc-v1-ndk         runtime: the library, the host
#                                                platform library, the tools,
#                                                their manual pages and
#                                                zelnfc's bash completion
#   vendor.tavik.hardware.zelnfc-v1-ndk-dev     development: headers, CMake
#                                                package, pkg-config files, mock
#   vendor.tavik.hardware.zelnfc-v1-ndk-dbgsym  debug: the debug information
#                                                of the runtime package's
#                                                programs and libraries
# The runtime and development packages carry README.md and the guide in
# /usr/share/doc/<package>/. The runtime package is named after the
# library's SONAME (ZelNfcInstall.cmake); the other two depend on exactly its
# version.
#
# No package has maintainer scripts: the runtime package's ldconfig
# runs through dpkg's ldconfig trigger, so that `dpkg -r` removes a package
# entirely (a postrm script would keep it as "config-files", to be purged).
set(CPACK_PACKAGE_NAME "${ZELNFC_RUNTIME_PACKAGE}")
set(CPACK_PACKAGE_VENDOR "Tavik")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IZelNfc vendor NFC interface over binder")
set(CPACK_PACKAGE_CONTACT "Tavik NFC platform team <nfc-platform@tavik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The runtime package ships its programs and libraries stripped; their debug
# information goes into a debug package of its own (ZelNfcDebDebugInfo.cmake
# splits the staged copies, so the build tree's binaries keep theirs).
# CPACK_STRIP_FILES stays off: it strips while staging, which would leave
# nothing for the debug package.
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${ZELNFC_RUNTIME_PACKAGE}")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The shared library vendor.tavik.hardware.zelnfc-V1-ndk.so, the host stand-in
for the binder platform library (in a directory of its own) and the programs
zelnfc and zelnfc-service, with their manual pages and zelnfc's bash
completion.")
# The library is in /usr/lib: dpkg runs ldconfig once, after all the
# packages it installs or removes, through the trigger that libc-bin takes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# zelnfc's completion works only where bash-completion loads it, but the
# tools run without it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "bash-completion")
# The C and C++ runtime dependencies come from dpkg-shlibdeps, run on the
# staged runtime package by ZelNfcDebDepends.cmake. CPack's own
# CPACK_DEBIAN_PACKAGE_SHLIBDEPS stays off: with it CPack gives a package
# with a library in /usr/lib postinst and postrm scripts that run ldconfig.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/ZelNfcDebDepends.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/ZelNfcDebDebugInfo.cmake")
set(CPACK_ZELNFC_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_ZELNFC_READELF "${CMAKE_READELF}")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${ZELNFC_DEVELOPMENT_PACKAGE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Development files: headers of the object layer, the interface and the host
binder platform, the CMake package ZelNfc, the pkg-config files zelnfc and
zelnfc-mock and the GoogleMock service MockZelNfc for client tests.")
# The mock is a GoogleMock class.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "libgmock-dev")

# The debug package: no install rules of its own, ZelNfcDebDebugInfo.cmake
# fills its tree. Named as Debian names the debug packages it makes itself.
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME "${ZELNFC_RUNTIME_PACKAGE}-dbgsym")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION "debug")
set(CPACK_COMPONENT_DEBUG_DEPENDS runtime)
set(CPACK_COMPONENT_DEBUG_DESCRIPTION
  "Debug information of the programs and the libraries of
${ZELNFC_RUNTIME_PACKAGE}, where gdb finds it by their build IDs.")

include(CPack)
