# GoogleTest and GoogleMock for the tests. Debian's libgtest-dev and
# libgmock-dev are built for the machine's own architecture only; a build for
# another one (the toolchain files under cmake/toolchains/ ask for it) builds
# them from the sources Debian's googletest package installs instead. Either
# way the tests link GTest::gtest, GTest::gmock and GTest::gtest_main.
option(ZELNFC_GTEST_FROM_SOURCE
  "Build GoogleTest and GoogleMock from their sources (for cross and 32-bit builds)" OFF)
set(ZELNFC_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest's source tree, used with ZELNFC_GTEST_FROM_SOURCE")

if(ZELNFC_GTEST_FROM_SOURCE AND NOT TARGET GTest::gtest)
  if(NOT EXISTS ${ZELNFC_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "ZELNFC_GTEST_FROM_SOURCE: no GoogleTest sources in "
      "${ZELNFC_GTEST_SOURCE_DIR} (Debian's package googletest installs them)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${ZELNFC_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names them GTest::<name>, as its package does.
  foreach(name gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${name})
      add_library(GTest::${name} ALIAS ${name})
    endif()
  endforeach()
endif()
