# The version of this package, which is also the version of the library it is built for and
# ships with (CMake's project version); pyproject.toml reads it from here.
__version__ = "0.2.0"
