# SPDX-License-Identifier: MIT
# Run by `cmake --install` for tarvik_install_configured (TarvikInstall.cmake):
# writes TARVIK_TEMPLATE, filled in for the prefix of this install, into
# TARVIK_TEMPLATE_DESTINATION under that prefix, with the variables of
# TARVIK_TEMPLATE_SETTINGS (name, value, ...) set for it.

# The libexec folder the service manager was installed to by this install.
if(IS_ABSOLUTE "${TARVIK_LIBEXECDIR}")
  set(TARVIK_INSTALL_LIBEXECDIR "${TARVIK_LIBEXECDIR}")
else()
  set(TARVIK_INSTALL_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${TARVIK_LIBEXECDIR}")
endif()

# systemd's user manager looks in lib/systemd/user of /usr and /usr/local,
# and in systemd/user of $XDG_DATA_HOME and each of $XDG_DATA_DIRS (where
# D-Bus also looks for the activation file) for any other prefix.
if(TARVIK_SYSTEMD_USER_UNIT_DIR)
  set(SYSTEMD_USER_UNIT_DIR "${TARVIK_SYSTEMD_USER_UNIT_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(SYSTEMD_USER_UNIT_DIR "lib/systemd/user")
else()
  set(SYSTEMD_USER_UNIT_DIR "${TARVIK_DATADIR}/systemd/user")
endif()

string(CONFIGURE "${TARVIK_TEMPLATE_DESTINATION}" destination @ONLY)
if(NOT IS_ABSOLUTE "${destination}")
  set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
endif()
set(output "${destination}/${TARVIK_TEMPLATE_OUTPUT}")

while(TARVIK_TEMPLATE_SETTINGS)
  list(POP_FRONT TARVIK_TEMPLATE_SETTINGS variable value)
  string(CONFIGURE "${value}" value @ONLY)
  set(${variable} "${value}")
endwhile()

file(READ "${TARVIK_TEMPLATE}" text)
string(CONFIGURE "${text}" text @ONLY)
# Written in place rather than from a copy in the build tree, which the
# installing user may not be able to write.
message(STATUS "Installing: $ENV{DESTDIR}${output}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${destination}")
file(WRITE "$ENV{DESTDIR}${output}" "${text}")
file(CHMOD "$ENV{DESTDIR}${output}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${output}")
