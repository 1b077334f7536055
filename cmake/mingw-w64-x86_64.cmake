# Cross-building for Windows x86-64 on Debian with mingw-w64 (the "posix"
# thread flavour: the "win32" one has no std::mutex). Tests and programs that
# CMake runs at build time go through wine.
#
#   SYNCSRV_WIN_SYSROOT  where the cross-built yaml-cpp and GoogleTest are
#                        installed and the boost include folder lives
#                        (scripts/build-windows.sh sets it up)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT SYNCSRV_WIN_SYSROOT AND DEFINED ENV{SYNCSRV_WIN_SYSROOT})
  set(SYNCSRV_WIN_SYSROOT $ENV{SYNCSRV_WIN_SYSROOT})
endif()
# Try-compiles get a fresh cache: hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SYNCSRV_WIN_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${SYNCSRV_WIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without -static the programs need libstdc++ and winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The host's pkg-config would hand out Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${SYNCSRV_WIN_SYSROOT}/lib/pkgconfig")
