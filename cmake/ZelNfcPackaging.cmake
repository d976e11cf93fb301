# Debian packages, made with `cpack -G DEB` in a build directory:
#   vendor.tavik.hardware.zelnfc-v1-ndk      runtime: the library, the host
#                                             platform library, the tools,
#                                             their manual pages and zelnfc's
#                                             bash completion
#   vendor.tavik.hardware.zelnfc-v1-ndk-dev  development: headers, CMake
#                                             package, pkg-config files, mock
# Each carries README.md and the guide in /usr/share/doc/<package>/. The
# runtime package is named after the library's SONAME (ZelNfcInstall.cmake);
# the development package depends on exactly its version.
#
# Neither package has maintainer scripts: the runtime package's ldconfig
# runs through dpkg's ldconfig trigger, so that `dpkg -r` removes a package
# entirely (a postrm script would keep it as "config-files", to be purged).
set(CPACK_PACKAGE_NAME "${ZELNFC_RUNTIME_PACKAGE}")
set(CPACK_PACKAGE_VENDOR "Tavik")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IZelNfc vendor NFC interface over binder")
set(CPACK_PACKAGE_CONTACT "Tavik NFC platform team <nfc-platform@tavik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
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
# The C and C++ runtime dependencies come from dpkg-shlibdeps, run on the
# staged runtime package by ZelNfcDebDepends.cmake. CPack's own
# CPACK_DEBIAN_PACKAGE_SHLIBDEPS stays off: with it CPack gives a package
# with a library in /usr/lib postinst and postrm scripts that run ldconfig.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/ZelNfcDebDepends.cmake")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${ZELNFC_DEVELOPMENT_PACKAGE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Development files: headers of the object layer, the interface and the host
binder platform, the CMake package ZelNfc, the pkg-config files zelnfc and
zelnfc-mock and the GoogleMock service MockZelNfc for client tests.")
# The mock is a GoogleMock class.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "libgmock-dev")

include(CPack)
