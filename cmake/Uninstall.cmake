# SPDX-License-Identifier: MIT
# Removes the files that the installs of a build tree wrote, as their
# install_manifest files list them (one per `cmake --install`, one per
# component installed alone), under $DESTDIR when that is set, as for the
# install. TARVIK_BUILD_DIR is the build tree. Folders are left, since other
# software may share them.
file(GLOB manifests "${TARVIK_BUILD_DIR}/install_manifest*.txt")
if(NOT manifests)
  message(FATAL_ERROR "Nothing to uninstall: ${TARVIK_BUILD_DIR} holds no install_manifest.txt "
                      "(nothing was installed from this build tree, or it was removed)")
endif()
set(failed "")
foreach(manifest IN LISTS manifests)
  file(STRINGS "${manifest}" files)
  set(left "")
  foreach(file IN LISTS files)
    set(file "$ENV{DESTDIR}${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(STATUS "Removing: ${file}")
      file(REMOVE "${file}")
      if(EXISTS "${file}" OR IS_SYMLINK "${file}")
        list(APPEND left "${file}")
      endif()
    endif()
  endforeach()
  # A manifest stays as long as some of its files do.
  if(left)
    list(APPEND failed ${left})
  else()
    file(REMOVE "${manifest}")
  endif()
endforeach()
if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Could not remove (run as the user who installed):\n  ${failed}")
endif()
