# What the Windows build needs beyond the portable build: the dependency prefix, and the list of
# modules whose Windows side has not landed yet. Included from the root on every platform so
# that qm_add_module() exists everywhere; on Linux it adds every module.

# Folders, relative to the top of the repository, left out of the Windows build until their
# Windows parts compile (a library, or the unit tests of one). Shrink this list as they land;
# the Linux build never looks at it.
set(QM_WINDOWS_PENDING)

if(WIN32)
  if(NOT EXISTS "${QM_WIN_PREFIX}/.quillmate-deps-stamp")
    message(FATAL_ERROR
      "No Windows dependency prefix at '${QM_WIN_PREFIX}'. "
      "Run scripts/build-windows-deps.sh first (or set QM_WIN_PREFIX).")
  endif()
  # The static runtime flags and the wine emulator come from the toolchain file; a build
  # configured without it would make a program that needs the mingw DLLs and tests ctest
  # cannot start.
  # pkg-config's -l flags become paths through find_library, which would take an import
  # library (libz.dll.a) over the static one. mingw's own import libraries of Windows' DLLs
  # are named lib<name>.a, so they are still found.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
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

# Every program of the Windows build must start with no DLL of ours or of the compiler beside
# it. Checked once all targets exist, as a test of its own. A test program that imports a
# missing DLL on purpose says so with the target property QM_IMPORTS_MISSING_DLL.
function(_qm_windows_import_test)
  set(_files)
  set(_dirs "${PROJECT_SOURCE_DIR}")
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY "${_dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY "${_dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      get_target_property(_missing ${_target} QM_IMPORTS_MISSING_DLL)
      if(_type STREQUAL "EXECUTABLE" AND NOT _missing)
        list(APPEND _files "$<TARGET_FILE:${_target}>")
      endif()
    endforeach()
  endwhile()
  if(_files)
    add_test(NAME windows_static_imports
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} "-DFILES=${_files}"
              -P ${PROJECT_SOURCE_DIR}/cmake/check-windows-imports.cmake)
  endif()
endfunction()
# The static dependency builds, checked on their own so that a broken prefix shows before the
# modules that use it are ported.
function(_qm_windows_dependency_test)
  find_package(GTest REQUIRED)
  find_package(CURL REQUIRED)
  pkg_check_modules(QM_WIN_DEPS REQUIRED IMPORTED_TARGET libsodium libzip libbrotlienc libbrotlidec)
  qm_unit_test(test_windows_dependencies ${PROJECT_SOURCE_DIR}/tests/windows/test_dependencies.cpp
               CURL::libcurl PkgConfig::QM_WIN_DEPS)
endfunction()

if(WIN32 AND QUILLMATE_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _qm_windows_dependency_test)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _qm_windows_import_test)
endif()
