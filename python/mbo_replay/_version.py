"""The package's version, written only here: the wheel's metadata and CMake read it too."""

__version__ = "0.1.0"
