# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, by component:
#   library      libTarvikMessage4.so.4 (the runtime library)
#   launcher     the launcher library, at ZOLT_LAUNCHER_PATH
#   development  headers, the .so link, the CMake package, pkg-config, examples
#   service      tarvik-service-manager, its D-Bus activation file and user unit
#   tool         tarvik, its man page and bash completion
include(CMakePackageConfigHelpers)

# Before anything else is copied: an install that would stop at a folder it
# may not write stops here instead, with nothing installed.
install(CODE "set(TARVIK_LAUNCHER_PATH [==[${ZOLT_LAUNCHER_PATH}]==])" ALL_COMPONENTS)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckInstallDestinations.cmake ALL_COMPONENTS)

# tarvik_install_rpath(TARGET DESTINATION): TARGET, installed in DESTINATION
# (relative to the prefix), finds the project's libraries from its own place,
# wherever the prefix is, without ldconfig or LD_LIBRARY_PATH.
function(tarvik_install_rpath target destination)
  file(RELATIVE_PATH to_libdir "/${destination}" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
endfunction()

# tarvik_install_configured(TEMPLATE DESTINATION COMPONENT [NAME VALUE]...):
# installs TEMPLATE (its name without .in) into DESTINATION, filled in at
# install time, so that the paths it names are those of the prefix actually
# installed to (`cmake --install --prefix P`, or the packages' /usr). Each
# NAME is set to its VALUE for the template; in a VALUE,
# @TARVIK_INSTALL_LIBEXECDIR@ is that prefix's libexec folder. DESTINATION
# may be @SYSTEMD_USER_UNIT_DIR@ (see TarvikInstallConfigured.cmake).
function(tarvik_install_configured template destination component)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(settings "")
  set(values ${ARGN})
  while(values)
    list(POP_FRONT values variable value)
    string(APPEND settings "list(APPEND TARVIK_TEMPLATE_SETTINGS [==[${variable}]==] [==[${value}]==])\n")
  endwhile()
  install(CODE "
    set(TARVIK_TEMPLATE [==[${template}]==])
    set(TARVIK_TEMPLATE_OUTPUT [==[${name}]==])
    set(TARVIK_TEMPLATE_DESTINATION [==[${destination}]==])
    set(TARVIK_TEMPLATE_SETTINGS \"\")
    ${settings}
    set(TARVIK_LIBEXECDIR [==[${CMAKE_INSTALL_LIBEXECDIR}]==])
    set(TARVIK_DATADIR [==[${CMAKE_INSTALL_DATADIR}]==])
    set(TARVIK_SYSTEMD_USER_UNIT_DIR [==[${TARVIK_SYSTEMD_USER_UNIT_DIR}]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/TarvikInstallConfigured.cmake]==])"
    COMPONENT ${component})
endfunction()

set(TARVIK_SYSTEMD_USER_UNIT_DIR "" CACHE STRING
    "Where the systemd user unit goes; empty: lib/systemd/user under /usr and /usr/local, else share/systemd/user")

install(TARGETS TarvikMessage4 EXPORT TarvikMessage4Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TarvikMessage4)
# ServiceManagerAPI.h and BoundaryTypes.h are the launcher boundary, which
# TarvikMessageLib.h does not include; they are installed for the launcher's
# own builds, not for applications.
install(FILES ${PROJECT_SOURCE_DIR}/Public/TarvikMessageLib.h
              ${PROJECT_SOURCE_DIR}/servicemgr/ServiceManagerAPI.h
              ${PROJECT_SOURCE_DIR}/servicemgr/BoundaryTypes.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TarvikMessage4 COMPONENT development)
install(EXPORT TarvikMessage4Targets NAMESPACE TarvikMessage4::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvikMessage4 COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarvikMessage4Config.cmake.in
  ${PROJECT_BINARY_DIR}/TarvikMessage4Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvikMessage4)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarvikMessage4ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarvikMessage4Config.cmake
              ${PROJECT_BINARY_DIR}/TarvikMessage4ConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvikMessage4 COMPONENT development)

# The .pc file finds the prefix from its own place (pkg-config's pcfiledir).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "TarvikMessage4.pc needs relative CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR")
endif()
file(RELATIVE_PATH TARVIK_PC_RELATIVE_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TARVIK_PC_RELATIVE_PREFIX "${TARVIK_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/TarvikMessage4.pc.in
               ${PROJECT_BINARY_DIR}/TarvikMessage4.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/TarvikMessage4.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The developer documentation beside the examples.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/guide.md
              ${PROJECT_SOURCE_DIR}/docs/tool.md ${PROJECT_SOURCE_DIR}/docs/bus-protocol.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)

# `cmake --build build --target uninstall` removes what the last install of
# this build tree wrote (its install_manifest files).
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DTARVIK_BUILD_DIR=${PROJECT_BINARY_DIR}
            -P ${CMAKE_CURRENT_LIST_DIR}/Uninstall.cmake
    COMMENT "Removing the files of the last install" VERBATIM)
endif()
