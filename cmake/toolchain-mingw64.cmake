# Cross build for 64-bit Windows with Debian's mingw-w64 (posix-threads variant, so that
# std::thread and std::mutex exist). Libraries come from the prefix that
# scripts/build-windows-deps.sh fills; zlib from Debian's libz-mingw-w64-dev.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_TRIPLET}-windres)

# The prefix is read again inside try_compile, where only the forwarded variables and the
# environment are visible.
if(NOT QM_WIN_PREFIX)
  if(DEFINED ENV{QM_WIN_PREFIX} AND NOT "$ENV{QM_WIN_PREFIX}" STREQUAL "")
    set(QM_WIN_PREFIX "$ENV{QM_WIN_PREFIX}")
  else()
    set(QM_WIN_PREFIX "$ENV{HOME}/.cache/quillmate/mingw-prefix")
  endif()
endif()
set(QM_WIN_PREFIX "${QM_WIN_PREFIX}" CACHE PATH "prefix holding the Windows builds of the dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WIN_PREFIX QM_NO_EMULATOR)

set(CMAKE_FIND_ROOT_PATH "${QM_WIN_PREFIX}" /usr/${QM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian ships zlib for mingw both as libz.a and as an import library; the program must not
# need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# The host's pkg-config, looking only at the prefix; --static so that the private
# dependencies of the static libraries reach the link line.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
set(PKG_CONFIG_ARGN --static CACHE STRING "")
set(ENV{PKG_CONFIG_LIBDIR} "${QM_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Everything the C and C++ runtimes need (libgcc, libstdc++, winpthread) goes into the
# executable, so that it starts on a bare Windows with no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests registered with add_test run under wine. The dependency builds switch this off:
# their configure checks need no emulator.
if(NOT QM_NO_EMULATOR)
  get_filename_component(_qm_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_qm_wine_run};${CMAKE_BINARY_DIR}/wineprefix")
endif()
