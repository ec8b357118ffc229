# What the Windows build needs beyond the portable build: the dependency prefix, and the list of
# modules whose Windows side has not landed yet. Included from the root on every platform so
# that qm_add_module() exists everywhere; on Linux it adds every module.

# Folders, relative to the top of the repository, left out of the Windows build until their
# Windows parts compile (a library, or the unit tests of one). Shrink this list as they land;
# the Linux build never looks at it.
set(QM_WINDOWS_PENDING
  shell bridge src updater
  tests/unit/shell tests/unit/bridge tests/unit/src tests/unit/updater tests/unit/opener)

if(WIN32)
  if(NOT EXISTS "${QM_WIN_PREFIX}/.quillmate-deps-stamp")
    message(FATAL_ERROR
      "No Windows dependency prefix at '${QM_WIN_PREFIX}'. "
      "Run scripts/build-windows-deps.sh first (or set QM_WIN_PREFIX).")
  endif()
  # The static runtime flags and the wine emulator come from the toolchain file; a build
  # configured without it would make a program that needs the mingw DLLs and tests ctest
  # cannot start.
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_CROSSCOMPILING)
    message(WARNING "No CMAKE_CROSSCOMPILING_EMULATOR: the Windows tests will not run here.")
  endif()
endif()

# add_subdirectory() that leaves out, on Windows, the modules listed above.
function(qm_add_module dir)
  if(WIN32)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    if(_rel IN_LIST QM_WINDOWS_PENDING)
      message(STATUS "Windows build: ${_rel} left out until its Windows side lands")
      return()
    endif()
  endif()
  add_subdirectory(${dir})
endfunction()
