# Cross-builds for Windows x86-64 with Debian's mingw-w64 (posix threads, for std::thread), with
# the C and C++ runtimes linked statically so that each .exe runs on its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries and headers come from the mingw sysroot and the dependencies' prefix
# (VOSKELIN_WINDOWS_DEPS, made by scripts/windows-deps), never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(DEFINED ENV{VOSKELIN_WINDOWS_DEPS})
  set(VOSKELIN_WINDOWS_DEPS "$ENV{VOSKELIN_WINDOWS_DEPS}" CACHE PATH "The Windows dependencies' prefix")
endif()
if(VOSKELIN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VOSKELIN_WINDOWS_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${VOSKELIN_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# Static libraries only (the links are -static): never the import library of a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
