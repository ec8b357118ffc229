# Makes one installer; run by the build and, a second time, by the reproducibility test.
#
#   cmake -DKIND=nsis|msi -DOUT=<file> -DVERSION=<x.y.z> -DPROGRAM=<quillmate.exe>
#         -DLOADER=<WebView2Loader.dll> -DLAUNCHER=<the launcher>
#         -DNAMES=<installation_names.nsh> -DICON=<icon.ico> -DEPOCH=<seconds>
#         -DTOOL=<makensis or wixl> -DPYTHON=<python3> [-DSIGN=<signing command>]
#         -P make_installer.cmake
set(_here ${CMAKE_CURRENT_LIST_DIR})
if(KIND STREQUAL "nsis")
  # makensis signs the uninstaller it writes into the setup program, and the setup program
  # itself, with the same command.
  set(_sign)
  if(SIGN)
    set(_sign -DSIGN=${SIGN})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${EPOCH}
            ${TOOL} -V2 -NOCD -DVERSION=${VERSION} -DPROGRAM=${PROGRAM} -DLOADER=${LOADER}
            -DLAUNCHER=${LAUNCHER} -DNAMES=${NAMES} -DICON=${ICON} -DOUTFILE=${OUT} ${_sign} ${_here}/quillmate.nsi
    RESULT_VARIABLE _rc)
elseif(KIND STREQUAL "msi")
  # The product code changes with every version (so a newer package upgrades an older one);
  # both codes are derived, not random, so that the package is reproducible.
  set(_upgrade_code 6B3E0F64-2D2A-4C9E-9A57-3F1D7C2B8E10)
  string(UUID _product_code NAMESPACE ${_upgrade_code} NAME "product ${VERSION}" TYPE SHA1 UPPER)
  string(UUID _package_code NAMESPACE ${_upgrade_code} NAME "package ${VERSION}" TYPE SHA1 UPPER)
  # The version folder's component is a new one for each version (its folder name changes), and
  # its code too is derived, never drawn, so that a rebuild gives the same package.
  string(UUID _program_component NAMESPACE ${_upgrade_code} NAME "program ${VERSION}" TYPE SHA1
         UPPER)
  # wixl takes source files relative to the folder it runs in only.
  get_filename_component(_dir ${PROGRAM} DIRECTORY)
  # The record the package lays down: its version current, nothing kept.
  set(_record ${OUT}.record)
  file(WRITE ${_record} "current ${VERSION}\r\n")
  # Written now, it would carry this moment into the package's cabinet: it takes the build's time.
  execute_process(COMMAND ${PYTHON} -c
                          "import os, sys; t = int(sys.argv[2]); os.utime(sys.argv[1], (t, t))"
                          ${_record} ${EPOCH})
  file(RELATIVE_PATH _record_rel ${_dir} ${_record})
  file(RELATIVE_PATH _launcher ${_dir} ${LAUNCHER})
  # The installation's names, from its one home.
  set(_names)
  file(STRINGS ${_here}/../installation/installation.hpp _lines
       REGEX "inline constexpr std::string_view k(LauncherFile|ProgramFile|LoaderFile|RecordFile|VersionFolderPrefix) = \"")
  foreach(_line IN LISTS _lines)
    string(REGEX MATCH "k([A-Za-z]+) = \"([^\"]*)\"" _ "${_line}")
    list(APPEND _names -D ${CMAKE_MATCH_1}=${CMAKE_MATCH_2})
  endforeach()
  file(RELATIVE_PATH _program ${_dir} ${PROGRAM})
  file(RELATIVE_PATH _loader ${_dir} ${LOADER})
  file(RELATIVE_PATH _icon ${_dir} ${ICON})
  execute_process(
    COMMAND ${TOOL} -a x64 -D Version=${VERSION} -D ProductCode=${_product_code}
            -D PackageCode=${_package_code} -D Program=${_program} -D Loader=${_loader}
            -D Launcher=${_launcher} -D Record=${_record_rel} -D ProgramComponent=${_program_component}
            ${_names}
            -D Icon=${_icon} -o ${OUT} ${_here}/quillmate.wxs
    WORKING_DIRECTORY ${_dir}
    RESULT_VARIABLE _rc
    ERROR_VARIABLE _errors)
  # wixl has no element for a shortcut's properties: the Start-menu shortcut's Application
  # User Model ID (System.AppUserModel.ID, the program's identifier) goes in as Windows
  # Installer 5's MsiShortcutProperty table, with msitools' msibuild.
  if(_rc EQUAL 0)
    get_filename_component(_tools ${TOOL} DIRECTORY)
    find_program(_msibuild msibuild HINTS ${_tools})
    if(NOT _msibuild)
      message("make_installer: msibuild (Debian package msitools) not found")
      set(_rc 1)
    else()
      execute_process(COMMAND ${_msibuild} ${OUT} -i ${_here}/MsiShortcutProperty.idt
        RESULT_VARIABLE _rc)
    endif()
  endif()
  if(_rc EQUAL 0)
    execute_process(
      COMMAND ${PYTHON} ${_here}/fix_msi_stamps.py ${OUT} ${_package_code} ${EPOCH}
      RESULT_VARIABLE _rc)
  endif()
  # Signed last: any later change to the package would break the signature.
  if(_rc EQUAL 0 AND SIGN)
    execute_process(COMMAND ${SIGN} ${OUT} RESULT_VARIABLE _rc)
  endif()
  file(REMOVE ${_record})
  if(NOT _rc EQUAL 0)
    message("${_errors}")
  endif()
else()
  message(FATAL_ERROR "make_installer: KIND must be nsis or msi")
endif()
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "make_installer: making ${OUT} failed")
endif()
