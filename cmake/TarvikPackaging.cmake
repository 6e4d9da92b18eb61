# SPDX-License-Identifier: MIT
# Debian packages, one per group of install components:
#   cmake --build build --target package     (or: cd build && cpack -G DEB)
# puts them in build/packages. A new package is one more tarvik_add_package
# call at the end of this file, naming the components that go into it.
include(CPackComponent)
include(${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)

set(TARVIK_PACKAGE_MAINTAINER "Brenlo <packages@brenlo.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvikmessage4)
set(CPACK_PACKAGE_VENDOR Brenlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Depends from the ELF files' own needs (dpkg-shlibdeps), plus the
# packages' need of each other, which tarvik_add_package writes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own library is found in the build tree; its package is a NEEDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${CPACK_PACKAGE_NAME})
set(TARVIK_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(TARVIK_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
tarvik_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CPACK_PACKAGE_NAME}
                        "${TARVIK_PACKAGE_MAINTAINER}" ${TARVIK_DEBIAN_CHANGELOG})
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
find_program(TARVIK_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${TARVIK_DEBIAN_CHANGELOG}.gz
  COMMAND ${TARVIK_GZIP} -9nkf ${TARVIK_DEBIAN_CHANGELOG}
  DEPENDS ${TARVIK_DEBIAN_CHANGELOG} VERBATIM)
add_custom_target(tarvik_debian_changelog ALL DEPENDS ${TARVIK_DEBIAN_CHANGELOG}.gz)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-copyright.in ${PROJECT_BINARY_DIR}/debian/copyright
               @ONLY)

# tarvik_add_package(KEY NAME package COMPONENTS component... SECTION section
#                    DESCRIPTION summary-and-text [NEEDS key...] [DEPENDS text]
#                    [RECOMMENDS text]
#                    ): one Debian package of the named install components.
# NEEDS names other packages (by KEY) of this exact version; DEPENDS adds
# relations of its own (beside those dpkg-shlibdeps finds). A macro, since
# cpack_add_component sets variables in the scope that calls it.
macro(tarvik_add_package key)
  cmake_parse_arguments(_pkg "" "NAME;SECTION;DESCRIPTION;DEPENDS;RECOMMENDS" "COMPONENTS;NEEDS"
                        ${ARGN})
  string(TOUPPER ${key} _pkg_upper)
  cpack_add_component_group(${key})
  foreach(_pkg_component IN LISTS _pkg_COMPONENTS)
    cpack_add_component(${_pkg_component} GROUP ${key})
  endforeach()

  # What every Debian package holds: its changelog and copyright, in a
  # component of its own that `cmake --install` without packages skips.
  install(FILES ${TARVIK_DEBIAN_CHANGELOG}.gz ${PROJECT_BINARY_DIR}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_pkg_NAME}
          COMPONENT ${key}-debian-doc EXCLUDE_FROM_ALL)
  cpack_add_component(${key}-debian-doc GROUP ${key} HIDDEN)

  set(_pkg_depends "")
  foreach(_pkg_needed IN LISTS _pkg_NEEDS)
    string(TOUPPER ${_pkg_needed} _pkg_needed)
    list(APPEND _pkg_depends "${CPACK_DEBIAN_${_pkg_needed}_PACKAGE_NAME} (= ${TARVIK_DEBIAN_VERSION})")
  endforeach()
  if(_pkg_DEPENDS)
    list(APPEND _pkg_depends "${_pkg_DEPENDS}")
  endif()
  list(JOIN _pkg_depends ", " CPACK_DEBIAN_${_pkg_upper}_PACKAGE_DEPENDS)

  set(CPACK_DEBIAN_${_pkg_upper}_PACKAGE_NAME ${_pkg_NAME})
  set(CPACK_DEBIAN_${_pkg_upper}_PACKAGE_SECTION ${_pkg_SECTION})
  set(CPACK_DEBIAN_${_pkg_upper}_DESCRIPTION "${_pkg_DESCRIPTION}")
  if(_pkg_RECOMMENDS)
    set(CPACK_DEBIAN_${_pkg_upper}_PACKAGE_RECOMMENDS "${_pkg_RECOMMENDS}")
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${_pkg_COMPONENTS} ${key}-debian-doc)
endmacro()

set(CPACK_COMPONENTS_ALL "")

tarvik_add_package(runtime NAME libtarvikmessage4-${TARVIK_SOVERSION} SECTION libs
  COMPONENTS library launcher
  RECOMMENDS tarvik-service-manager
  DESCRIPTION "typed messages between cooperating desktop applications
TarvikMessage4 lets cooperating desktop applications on one machine exchange
typed messages through a per-user service manager on the D-Bus session bus.
This package holds the shared library and the launcher library it loads.")

# The runtime package tells dpkg-shlibdeps of packages built against the
# library which version they need. Written here rather than by CPack, which
# would also look for a SONAME in the launcher, a plugin that has none.
file(WRITE ${PROJECT_BINARY_DIR}/debian/shlibs
     "libTarvikMessage4 ${TARVIK_SOVERSION} libtarvikmessage4-${TARVIK_SOVERSION} (>= ${TARVIK_DEBIAN_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/shlibs)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

tarvik_add_package(dev NAME libtarvikmessage4-dev SECTION libdevel
  COMPONENTS development NEEDS runtime
  DESCRIPTION "typed messages between desktop applications - development files
The headers, the CMake package (find_package(TarvikMessage4)), the pkg-config
file, the developer guide and the examples of TarvikMessage4.")

if(TARGET tarvik_service_manager)
  tarvik_add_package(service NAME tarvik-service-manager SECTION misc
    COMPONENTS service NEEDS runtime
    RECOMMENDS "default-dbus-session-bus | dbus-session-bus"
    DESCRIPTION "per-user service manager of the Tarvik messages
tarvik-service-manager routes the messages of one user's TarvikMessage4
applications on the D-Bus session bus and answers their requests about
installed applications. D-Bus activation starts it, as a systemd user
service where the session has systemd.")
endif()

if(TARGET tarvik)
  tarvik_add_package(tool NAME tarvik SECTION utils
    COMPONENTS tool NEEDS runtime
    RECOMMENDS tarvik-service-manager
    DESCRIPTION "command-line tool for the Tarvik messages
tarvik sends, listens and asks on the TarvikMessage4 messages of this user
from the shell: host and suite messages, the live endpoints and the requests
about installed applications, with JSON output.")
endif()

if(TARGET tarvik_python_deb)
  tarvik_add_package(python NAME python3-tarvik SECTION python
    COMPONENTS python-deb NEEDS runtime DEPENDS "${TARVIK_PYTHON_DEB_DEPENDS}"
    RECOMMENDS tarvik-service-manager
    DESCRIPTION "Python module of the Tarvik messages
The module tarvik lets Python applications send and receive TarvikMessage4
messages and ask about installed applications, with listeners that may feed
an asyncio queue or a GLib main loop.")
endif()

include(CPack)
