# SPDX-License-Identifier: MIT
"""The extension tarvik._tarvik, built against an installed TarvikMessage4.

The library is found with pkg-config (TarvikMessage4.pc; set PKG_CONFIG_PATH
for an unusual prefix), else under $TARVIK_PREFIX (default /usr/local). A
library outside the loader's own folders is named in the module's run path.
"""

import glob
import os
import shlex
import subprocess

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def library_flags():
    try:
        text = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "TarvikMessage4"], capture_output=True, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        prefix = os.environ.get("TARVIK_PREFIX", "/usr/local")
        text = f"-I{prefix}/include/TarvikMessage4 -L{prefix}/lib -lTarvikMessage4"
    flags = {"-I": [], "-L": [], "-l": []}
    for flag in shlex.split(text):
        if flag[:2] in flags:
            flags[flag[:2]].append(flag[2:])
    return flags["-I"], flags["-L"], flags["-l"]


include_dirs, library_dirs, libraries = library_flags()
run_path = [d for d in library_dirs if not d.startswith(("/usr/lib", "/lib"))]

setup(
    ext_modules=[
        Pybind11Extension(
            "tarvik._tarvik",
            sorted(os.path.relpath(p, HERE) for p in glob.glob(os.path.join(HERE, "src", "*.cpp"))),
            include_dirs=include_dirs,
            library_dirs=library_dirs,
            libraries=libraries,
            runtime_library_dirs=run_path,
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": build_ext},
)
