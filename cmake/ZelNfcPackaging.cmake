# Debian packages, made with `cpack -G DEB` in a build directory:
#   vendor.tavik.hardware.zelnfc-v1-ndk      runtime: the library, the host
#                                             platform library, the tools
#   vendor.tavik.hardware.zelnfc-v1-ndk-dev  development: headers, CMake
#                                             package, pkg-config files, mock
# The runtime package is named after the library's SONAME, lowercased as
# Debian names must be; the development package depends on exactly its
# version.
set(CPACK_PACKAGE_NAME "vendor.tavik.hardware.zelnfc-v1-ndk")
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

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "vendor.tavik.hardware.zelnfc-v1-ndk")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The shared library vendor.tavik.hardware.zelnfc-V1-ndk.so, the host stand-in
for the binder platform library (in a directory of its own) and the programs
zelnfc and zelnfc-service.")
# The C and C++ runtime dependencies come from dpkg-shlibdeps; the host
# platform library is private to this package, so it has no shlibs entry.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/platform" "${CMAKE_BINARY_DIR}")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "vendor.tavik.hardware.zelnfc-v1-ndk-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Development files: headers of the object layer, the interface and the host
binder platform, the CMake package ZelNfc, the pkg-config files zelnfc and
zelnfc-mock and the GoogleMock service MockZelNfc for client tests.")
# The mock is a GoogleMock class.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "libgmock-dev")

include(CPack)
