include(CMakePackageConfigHelpers)

install(TARGETS TarvikMessage4 EXPORT TarvikMessage4Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TarvikMessage4)
install(FILES ${PROJECT_SOURCE_DIR}/Public/TarvikMessageLib.h
              ${PROJECT_SOURCE_DIR}/servicemgr/ServiceManagerAPI.h
              ${PROJECT_SOURCE_DIR}/servicemgr/BoundaryTypes.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TarvikMessage4)
install(EXPORT TarvikMessage4Targets NAMESPACE TarvikMessage4::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvikMessage4)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarvikMessage4Config.cmake.in
  ${PROJECT_BINARY_DIR}/TarvikMessage4Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvikMessage4)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarvikMessage4ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarvikMessage4Config.cmake
              ${PROJECT_BINARY_DIR}/TarvikMessage4ConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvikMessage4)

# The .pc file finds the prefix from its own place (pkg-config's pcfiledir).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "TarvikMessage4.pc needs relative CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR")
endif()
file(RELATIVE_PATH TARVIK_PC_RELATIVE_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TARVIK_PC_RELATIVE_PREFIX "${TARVIK_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/TarvikMessage4.pc.in
               ${PROJECT_BINARY_DIR}/TarvikMessage4.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/TarvikMessage4.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
