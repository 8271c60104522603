# Installation and Debian packages.
#   runtime: libpxalarms.so.6 and its SONAME link       -> libpxalarms6
#   dev:     header, libpxalarms.so, CMake package, .pc  -> libpxalarms-dev
#   tools:   pxloop                                       -> pxloop
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PXALARMS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pxalarms)

install(TARGETS pxalarms EXPORT pxalarmsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT pxalarmsTargets NAMESPACE pxalarms:: DESTINATION ${PXALARMS_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(cmake/pxalarmsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pxalarmsConfig.cmake INSTALL_DESTINATION ${PXALARMS_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pxalarmsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pxalarmsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/pxalarmsConfigVersion.cmake
  DESTINATION ${PXALARMS_CMAKE_DIR} COMPONENT dev)

# The .pc file finds the prefix from its own place, so the tree can move.
file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/pxalarms.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pxalarms.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pxalarms.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(TARGETS pxloop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
file(RELATIVE_PATH PXLOOP_LIB_FROM_BIN /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(pxloop PROPERTIES INSTALL_RPATH "$ORIGIN/${PXLOOP_LIB_FROM_BIN}")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pxalarms)
set(CPACK_PACKAGE_VENDOR pxalarms)
set(CPACK_PACKAGE_CONTACT "pxalarms maintainers <pxalarms@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Timed-loop scheduler for real-time Linux")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpxalarms6)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpxalarms-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpxalarms6 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pxloop)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libpxalarms6 (= ${PROJECT_VERSION})")
include(CPack)
