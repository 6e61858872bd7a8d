# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (GCC 12):
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake
# The "posix" flavour of the compiler is the one whose libstdc++ has
# std::thread, std::jthread and std::stop_token (the "win32" one has none).
# Tests run under Wine through the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(ULVEXOCR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ULVEXOCR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ULVEXOCR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ULVEXOCR_MINGW_TRIPLET}-windres)

# Only the cross tree: nothing from the build machine's /usr/include or
# /usr/lib may leak into a Windows program.
set(CMAKE_FIND_ROOT_PATH /usr/${ULVEXOCR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in, so that the programs run on a
# stock Windows 10 with no MinGW DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine 8's 64-bit loader; Debian does not put it on the PATH.
find_program(ULVEXOCR_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ULVEXOCR_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ULVEXOCR_WINE64})
endif()
