# Installation, split the way debian/ packages it:
#   runtime: libpxalarms.so.6 and its SONAME link            -> libpxalarms6
#   dev:     header, libpxalarms.so, CMake package, .pc       -> libpxalarms-dev
#   tools:   pxloop and its manual page                      -> pxloop
# scripts/build-packages.sh builds the Debian packages from these rules.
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

# The .pc file names the prefix it is installed under (`cmake --install
# --prefix` included), so pkg-config sees the plain system directories and
# filters them; a tree unpacked elsewhere is found with PKG_CONFIG_SYSROOT_DIR.
set(PXALARMS_PC_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pxalarms.pc.in)
set(PXALARMS_PC_FILE ${CMAKE_CURRENT_BINARY_DIR}/pxalarms.pc)
install(CODE "
  set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PXALARMS_PC_TEMPLATE}\" \"${PXALARMS_PC_FILE}\" @ONLY)
  file(INSTALL \"${PXALARMS_PC_FILE}\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  " COMPONENT dev)

install(TARGETS pxloop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES tools/pxloop/pxloop.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
file(RELATIVE_PATH PXLOOP_LIB_FROM_BIN /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(pxloop PROPERTIES INSTALL_RPATH "$ORIGIN/${PXLOOP_LIB_FROM_BIN}")
