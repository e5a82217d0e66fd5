"""A wheel that bundles the shared library is for one platform: tagged py3-none-<platform>
rather than as pure Python. Without a bundled library the wheel is pure and loads the library
from KESTRUNE_LIBRARY or the system."""

from pathlib import Path

from setuptools import setup
from setuptools.dist import Distribution

BUNDLED = ["libkestrune.so", "Kestrune.dll", "libkestrune.dylib"]
options = {}

if any((Path(__file__).parent / "kestrune" / name).is_file() for name in BUNDLED):
    from wheel.bdist_wheel import bdist_wheel

    class WithLibrary(Distribution):
        def has_ext_modules(self) -> bool:  # the library: the files go to the platform's folder
            return True

    class PlatformWheel(bdist_wheel):
        def get_tag(self):  # any Python 3: the package itself is pure, the library is not
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    options = {"distclass": WithLibrary, "cmdclass": {"bdist_wheel": PlatformWheel}}

setup(**options)
