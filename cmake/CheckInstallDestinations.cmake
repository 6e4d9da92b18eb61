# SPDX-License-Identifier: MIT
# Run first by `cmake --install` (for every component): stops the install
# before anything is copied when a folder it would write is not writable, so
# that an install never ends halfway. TARVIK_LAUNCHER_PATH is set by the
# caller.

# The folder itself, or the nearest folder above it that exists: the one
# whose permissions decide whether the install can make it.
function(tarvik_existing_folder path out)
  while(NOT EXISTS "${path}")
    get_filename_component(parent "${path}" DIRECTORY)
    if(parent STREQUAL path)
      break()
    endif()
    set(path "${parent}")
  endwhile()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(tarvik_writable path out)
  tarvik_existing_folder("${path}" folder)
  execute_process(COMMAND test -d "${folder}" -a -w "${folder}" RESULT_VARIABLE status)
  if(status EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(destdir "$ENV{DESTDIR}")
set(everything TRUE)
if(CMAKE_INSTALL_COMPONENT)
  set(everything FALSE)
endif()

if(everything OR NOT CMAKE_INSTALL_COMPONENT STREQUAL "launcher")
  tarvik_writable("${destdir}${CMAKE_INSTALL_PREFIX}" ok)
  if(NOT ok)
    message(FATAL_ERROR
      "Cannot install into ${destdir}${CMAKE_INSTALL_PREFIX}: no permission to write there. "
      "Nothing was installed. Run the install as root (sudo cmake --install BUILD), or "
      "install into a prefix of your own: cmake --install BUILD --prefix ~/.local")
  endif()
endif()

if(everything OR CMAKE_INSTALL_COMPONENT STREQUAL "launcher")
  get_filename_component(launcher_dir "${TARVIK_LAUNCHER_PATH}" DIRECTORY)
  tarvik_writable("${destdir}${launcher_dir}" ok)
  if(NOT ok)
    message(FATAL_ERROR
      "Cannot install the launcher library into ${destdir}${launcher_dir}: no permission to write "
      "there. The library loads its launcher from that one path, fixed when it is built "
      "(ZOLT_LAUNCHER_PATH). Nothing was installed. Run the install as root, or configure the "
      "build with a launcher path of your own and build again, e.g.\n"
      "  cmake -S . -B BUILD -DZOLT_LAUNCHER_PATH=$HOME/.local/lib/TarvikMessage4/ServiceManager-Launcher.so\n"
      "  cmake --build BUILD && cmake --install BUILD --prefix ~/.local")
  endif()
endif()
