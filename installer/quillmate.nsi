; The Quillmate setup program: a per-user installation without administrator rights.
;
; Arguments (the updater passes them; see updater/windows_command_line.cpp):
;   /S        silent: no window at all
;   /P        passive: progress only, no questions
;   /R        start Quillmate when done
;   /UPDATE   an update (the web view's data stays where it is); a version that the launcher
;             went back from is declined (exit code 3, a line in install.log). Installed by hand,
;             it is installed.
;   /ARGS ... everything after it is handed to Quillmate as its command line, as quoted
;
; Defined by the build: VERSION, PROGRAM, LOADER, LAUNCHER, NAMES (the installation's names,
; written from installation/installation.hpp), ICON, OUTFILE. Test builds may define STOP_HOOK
; (see StopPoint).
;
; Each version lives whole in a folder of its own (app-<version>) beside the launcher, which is
; what the Start menu entry, the uninstall entry and the URL scheme start; the record
; (installation.record) names the current version and the kept one. The setup writes the new
; version's folder under another name, flushes it and renames it; only then does the record name
; it (the launcher's own step, launcher/setup_step.hpp, which converts an installation of the
; in-place layout first by keeping its program in a version folder of its own); only then is the
; launcher put at the top by one rename. It never writes into the current, the kept or a running
; version. A setup that ends anywhere leaves the Start menu entry starting the old version or
; the new one.

; A 64-bit setup for a 64-bit program; it also runs where no 32-bit layer exists.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
; No file times go into the setup program, so the same inputs give the same bytes.
SetDateSave off

!include LogicLib.nsh
!include FileFunc.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh
!include WordFunc.nsh

!define PRODUCT "Quillmate"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmate"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!include "${NAMES}"
; The program's taskbar identity (src/main_windows.cpp), which its Start-menu shortcut carries
; too: the pinned shortcut and the running window are then one taskbar button.
!define APP_ID "app.quillmate.desktop"
; The start records of a program of the in-place layout, in its data folder: a kept version of
; that layout reads its refusals there.
!define START_RECORDS "$LOCALAPPDATA\${APP_ID}\${QM_START_RECORDS_FILE}"
!define NO_RUNTIME_TEXT "Quillmate needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Quillmate is installed, but its window stays empty until the runtime is there. Install the WebView2 Runtime from Microsoft (https://go.microsoft.com/fwlink/p/?LinkId=2124703), then start Quillmate again."

; A signing build signs the uninstaller as it is written into the setup program, and the
; setup program once it is whole (scripts/authenticode-sign.sh).
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quillmate"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

Var Passive
Var Relaunch
Var UpdateMode
Var LaunchArgs
Var Log
Var OldVersion

; A test build (makensis -DSTOP_HOOK) ends at the point that QM_SETUP_STOP names, as a power cut
; or a killed setup would end it there.
!macro StopPoint NAME
  !ifdef STOP_HOOK
    ReadEnvStr $R9 QM_SETUP_STOP
    ${If} $R9 == "${NAME}"
      FileClose $Log
      Quit
    ${EndIf}
  !endif
!macroend
!define StopPoint "!insertmacro StopPoint"

; CreateShortCut has no way to set the shortcut's Application User Model ID: the shortcut just
; made is opened through IShellLink, given the ID in its property store, and saved again.
; In: $0 the shortcut's path.
Function SetShortcutAppId
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r1 ""
  ${If} $1 P<> 0
    ${IUnknown::QueryInterface} $1 '("${IID_IPersistFile}",.r2)'
    ${If} $2 P<> 0
      ${IPersistFile::Load} $2 '("$0",${STGM_READWRITE}).r3'
      ${IUnknown::QueryInterface} $1 '("${IID_IPropertyStore}",.r4)'
      ${If} $3 = 0
      ${AndIf} $4 P<> 0
        System::Call 'SHLWAPI::SHStrDupW(w "${APP_ID}", *p .r6)i'
        System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r3'
        System::Call '*(&i2,&i6,p,&i4)(${VT_LPWSTR},,r6,0)p.r5'
        ${IPropertyStore::SetValue} $4 '($3,$5)'
        ${IPropertyStore::Commit} $4 ""
        System::Free $3
        System::Free $5
        System::Call 'OLE32::CoTaskMemFree(p r6)'
        ${IPersistFile::Save} $2 '("$0",1)'
      ${EndIf}
      ${If} $4 P<> 0
        ${IUnknown::Release} $4 ""
      ${EndIf}
      ${IUnknown::Release} $2 ""
    ${EndIf}
    ${IUnknown::Release} $1 ""
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

Page directory SkipUnlessAsked
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Splits the command line at the first /ARGS that stands as a word of its own: the options
; before it are ours, the rest belongs to the program.
; In: $0 the parameters. Out: $1 our options, $2 the program's arguments.
Function SplitAtArgs
  StrCpy $1 $0
  StrCpy $2 ""
  StrLen $3 $0
  StrCpy $4 0
  ${DoWhile} $4 < $3
    StrCpy $5 $0 5 $4
    ${If} $5 == "/ARGS"
      IntOp $6 $4 - 1
      StrCpy $7 " "
      ${If} $4 > 0
        StrCpy $7 $0 1 $6
      ${EndIf}
      IntOp $8 $4 + 5
      StrCpy $9 $0 1 $8
      ${If} $7 == " "
      ${AndIf} $9 == " "
      ${OrIf} $9 == ""
        StrCpy $1 $0 $4
        IntOp $8 $8 + 1
        StrCpy $2 $0 "" $8
        Return
      ${EndIf}
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
FunctionEnd

Function .onInit
  ${GetParameters} $0
  Call SplitAtArgs
  StrCpy $LaunchArgs $2
  StrCpy $Passive 0
  StrCpy $Relaunch 0
  StrCpy $UpdateMode 0
  ClearErrors
  ${GetOptions} $1 "/P" $3
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptions} $1 "/R" $3
  ${IfNot} ${Errors}
    StrCpy $Relaunch 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $1 "/UPDATE" $3
  ${IfNot} ${Errors}
    StrCpy $UpdateMode 1
  ${EndIf}
FunctionEnd

Function SkipUnlessAsked
  ${If} $Passive == 1
    Abort
  ${EndIf}
  ${If} $UpdateMode == 1
    Abort
  ${EndIf}
FunctionEnd

Function WriteLog
  ; In: $0 the line.
  FileWriteUTF16LE $Log "$0$\r$\n"
  DetailPrint $0
FunctionEnd

; Removes the line end that FileRead keeps. In and out: the top of the stack.
Function TrimLine
  Exch $0
  ${Do}
    StrCpy $1 $0 1 -1
    ${If} $1 == "$\r"
    ${OrIf} $1 == "$\n"
      StrCpy $0 $0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  Exch $0
FunctionEnd

; A file's bytes on disk before anything relies on them. In: $0 the file.
Function FlushFile
  System::Call 'kernel32::CreateFileW(w r0, i 0x40000000, i 1, p 0, i 3, i 0x80, p 0) p .r3'
  ${If} $3 P<> -1
    System::Call 'kernel32::FlushFileBuffers(p r3)'
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
FunctionEnd

; The value of one "name value" line of a small file. In: $0 the file, $1 the name and a
; blank. Out: $R7 the value, or "".
Function ReadValue
  StrCpy $R7 ""
  ; TrimLine uses $1.
  StrCpy $R0 $1
  StrLen $6 $R0
  ClearErrors
  FileOpen $3 $0 r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $3 $4
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    Push $4
    Call TrimLine
    Pop $4
    StrCpy $5 $4 $6
    ${If} $5 == $R0
      StrCpy $R7 $4 "" $6
    ${EndIf}
  ${Loop}
  FileClose $3
FunctionEnd

; Whether this version is refused here: not newer than the version the launcher went back from
; (in the record), or, in an installation of the in-place layout, than the one its program went
; back from (in its start records). Out: $R6 1 or 0, $R7 that version.
Function IsRefused
  StrCpy $R6 0
  StrCpy $0 "$INSTDIR\${QM_RECORD_FILE}"
  StrCpy $1 "refused "
  Call ReadValue
  ${If} $R7 == ""
    StrCpy $0 "${START_RECORDS}"
    Call ReadValue
  ${EndIf}
  ${If} $R7 == ""
    Return
  ${EndIf}
  ; Its numbers, and whether it is a pre-release: a release is newer than its pre-releases, and
  ; build metadata counts for nothing.
  StrCpy $R5 $R7
  StrCpy $R4 0
  StrLen $6 $R7
  StrCpy $7 0
  ${DoWhile} $7 < $6
    StrCpy $8 $R7 1 $7
    ${If} $8 == "-"
      StrCpy $R4 1
    ${EndIf}
    ${If} $8 == "-"
    ${OrIf} $8 == "+"
      StrCpy $R5 $R7 $7
      ${Break}
    ${EndIf}
    IntOp $7 $7 + 1
  ${Loop}
  ; 0: the same, 1: this one is newer, 2: older.
  ${VersionCompare} "${VERSION}" $R5 $R3
  ${If} $R3 == 2
    StrCpy $R6 1
  ${ElseIf} $R3 == 0
  ${AndIf} $R4 == 0
    StrCpy $R6 1
  ${EndIf}
FunctionEnd

; What an installation of the in-place layout leaves once the launcher stands at the top: its
; loader, version file, kept version and the journals and copies of a switch or a going back.
!macro RemoveInPlaceLayout UN
Function ${UN}RemoveInPlaceLayout
  Delete "$INSTDIR\${QM_LOADER_FILE}"
  Delete "$INSTDIR\${QM_LOADER_FILE}.new"
  Delete "$INSTDIR\${QM_LOADER_FILE}.kept"
  Delete "$INSTDIR\${QM_PROGRAM_FILE}.kept"
  Delete "$INSTDIR\${QM_ROLLBACK_HELPER}"
  Delete "$INSTDIR\${QM_ROLLBACK_JOURNAL}"
  Delete "$INSTDIR\${QM_ROLLBACK_JOURNAL}.tmp"
  Delete "$INSTDIR\${QM_SWITCH_JOURNAL}"
  Delete "$INSTDIR\${QM_SWITCH_JOURNAL}.tmp"
  Delete "$INSTDIR\${QM_VERSION_FILE}"
  Delete "$INSTDIR\${QM_VERSION_FILE}.tmp"
  RMDir /r "$INSTDIR\${QM_KEPT_FOLDER}"
FunctionEnd
!macroend
!insertmacro RemoveInPlaceLayout ""
!insertmacro RemoveInPlaceLayout "un."

; Declines the update: the launcher went back from this version. The program that started this
; setup has ended, so the installation is started again as the update would have started the new
; version; a kept version whose updater knows nothing of refusals would download this version
; again at once, so for that run alone its update check is sent to a closed port on this
; computer: at most one download per start, no loop.
Function Decline
  StrCpy $0 "Not installing ${PRODUCT} ${VERSION}: this computer went back from ${PRODUCT} $R7 to the kept version because it did not start; only a newer version is installed automatically"
  Call WriteLog
  ${If} $Relaunch == 1
    System::Call 'kernel32::SetEnvironmentVariableW(w "HTTPS_PROXY", w "http://127.0.0.1:9")'
    System::Call 'kernel32::SetEnvironmentVariableW(w "HTTP_PROXY", w "http://127.0.0.1:9")'
    System::Call 'kernel32::SetEnvironmentVariableW(w "NO_PROXY", p 0)'
    ${If} ${FileExists} "$INSTDIR\${QM_RECORD_FILE}"
      Exec '"$INSTDIR\${QM_LAUNCHER_FILE}" $LaunchArgs'
    ${Else}
      Exec '"$INSTDIR\${QM_PROGRAM_FILE}" $LaunchArgs'
    ${EndIf}
  ${EndIf}
  FileClose $Log
  SetErrorLevel 3
  Quit
FunctionEnd

; Ends a setup that could not finish; what it wrote is either whole and unnamed or named and
; whole, and the installation starts as it did before.
Function GiveUp
  Call WriteLog
  ${If} $Relaunch == 1
    ${If} ${FileExists} "$INSTDIR\${QM_RECORD_FILE}"
      Exec '"$INSTDIR\${QM_LAUNCHER_FILE}" $LaunchArgs'
    ${Else}
      Exec '"$INSTDIR\${QM_PROGRAM_FILE}" $LaunchArgs'
    ${EndIf}
  ${EndIf}
  FileClose $Log
  SetErrorLevel 2
  Quit
FunctionEnd

Section "Quillmate"
  SetOutPath "$INSTDIR"
  InitPluginsDir
  ; Appended to: the launcher writes there too when it goes back to a kept version.
  ${If} ${FileExists} "$INSTDIR\${QM_LOG_FILE}"
    FileOpen $Log "$INSTDIR\${QM_LOG_FILE}" a
    FileSeek $Log 0 END
  ${Else}
    FileOpen $Log "$INSTDIR\${QM_LOG_FILE}" w
    FileWriteUTF16LE /BOM $Log ""
  ${EndIf}
  ; Released by the system when the setup ends, however it ends.
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${QM_SETUP_MUTEX}") p .R8'
  ${If} $UpdateMode == 1
    StrCpy $0 "Updating ${PRODUCT} in $INSTDIR to ${VERSION}"
    Call WriteLog
    ; Declined before anything is touched.
    Call IsRefused
    ${If} $R6 == 1
      Call Decline
    ${EndIf}
  ${Else}
    StrCpy $0 "Installing ${PRODUCT} ${VERSION} in $INSTDIR"
    Call WriteLog
  ${EndIf}

  ; The version of an installation of the in-place layout, which is kept in a folder of its own.
  ClearErrors
  FileOpen $3 "$INSTDIR\${QM_VERSION_FILE}" r
  ${IfNot} ${Errors}
    FileRead $3 $OldVersion
    FileClose $3
    Push $OldVersion
    Call TrimLine
    Pop $OldVersion
  ${Else}
    ReadRegStr $OldVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${EndIf}
  ${If} $OldVersion == ""
    StrCpy $OldVersion "unknown"
  ${EndIf}

  ; 1. The version's folder: written whole under another name, flushed, then renamed. The
  ;    current or kept version is never written into; the same version again stays as it is.
  StrCpy $R1 "$INSTDIR\${QM_VERSION_FOLDER_PREFIX}${VERSION}"
  StrCpy $0 "$INSTDIR\${QM_RECORD_FILE}"
  StrCpy $1 "current "
  Call ReadValue
  StrCpy $R2 $R7
  StrCpy $1 "kept "
  Call ReadValue
  ${If} $R2 == "${VERSION}"
  ${OrIf} $R7 == "${VERSION}"
    StrCpy $0 "${PRODUCT} ${VERSION} is installed already; its folder stays as it is"
    Call WriteLog
  ${Else}
    RMDir /r "$R1${QM_PARTIAL_SUFFIX}"
    ; Neither current nor kept: what an earlier setup or a going back left.
    RMDir /r "$R1"
    ${If} ${FileExists} "$R1\*.*"
      StrCpy $0 "$R1 is still in use and cannot be replaced; ${PRODUCT} ${VERSION} is not installed"
      Call GiveUp
    ${EndIf}
    SetOutPath "$R1${QM_PARTIAL_SUFFIX}"
    File "/oname=${QM_PROGRAM_FILE}" "${PROGRAM}"
    ${StopPoint} program-written
    File "/oname=${QM_LOADER_FILE}" "${LOADER}"
    ${StopPoint} loader-written
    SetOutPath "$INSTDIR"
    StrCpy $0 "$R1${QM_PARTIAL_SUFFIX}\${QM_PROGRAM_FILE}"
    Call FlushFile
    StrCpy $0 "$R1${QM_PARTIAL_SUFFIX}\${QM_LOADER_FILE}"
    Call FlushFile
    StrCpy $0 "$R1${QM_PARTIAL_SUFFIX}"
    StrCpy $1 "$R1"
    System::Call 'kernel32::MoveFileExW(w r0, w r1, i 8) i .r2'
    ${If} $2 == 0
      StrCpy $0 "$R1 could not be completed; ${PRODUCT} ${VERSION} is not installed"
      Call GiveUp
    ${EndIf}
    ${StopPoint} folder-renamed
  ${EndIf}

  ; 2. The record names it, by the launcher's own rule (an installation of the in-place layout
  ;    has its program kept first). Run from the setup's own folder, which goes with the setup.
  File "/oname=$PLUGINSDIR\launcher.exe" "${LAUNCHER}"
  StrCpy $R3 "updater"
  ${If} $UpdateMode == 0
    StrCpy $R3 "hand"
  ${EndIf}
  ExecWait '"$PLUGINSDIR\launcher.exe" --record-installed "$INSTDIR" ${VERSION} $R3 $OldVersion' $2
  ${If} $2 != 0
    StrCpy $0 "The installation's record could not be written (status $2); ${PRODUCT} ${VERSION} is not installed"
    Call GiveUp
  ${EndIf}
  ${If} $UpdateMode == 0
    ; Installed by hand: a person chose this version; the refusal a program of the in-place
    ; layout kept goes too.
    Delete "${START_RECORDS}"
  ${EndIf}
  ${StopPoint} record-written

  ; 3. The launcher at the top, by one rename over the program of the in-place layout or an
  ;    older launcher. A program that is still ending holds its file for a moment.
  File "/oname=${QM_LAUNCHER_FILE}.new" "${LAUNCHER}"
  StrCpy $0 "$INSTDIR\${QM_LAUNCHER_FILE}.new"
  Call FlushFile
  ${StopPoint} launcher-written
  StrCpy $0 "$INSTDIR\${QM_LAUNCHER_FILE}.new"
  StrCpy $1 "$INSTDIR\${QM_LAUNCHER_FILE}"
  StrCpy $4 0
  ${Do}
    System::Call 'kernel32::MoveFileExW(w r0, w r1, i 9) i .r2'
    ${If} $2 != 0
    ${OrIf} $4 >= 100
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $4 $4 + 1
  ${Loop}
  ${If} $2 == 0
    StrCpy $0 "$INSTDIR\${QM_LAUNCHER_FILE} could not be replaced (is it still running?); the next setup completes the installation"
    Call WriteLog
  ${Else}
    ${StopPoint} launcher-switched
    Call RemoveInPlaceLayout
    ${StopPoint} in-place-removed
    StrCpy $0 "Installed ${PRODUCT} ${VERSION}"
    Call WriteLog
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${QM_LAUNCHER_FILE}" "" "$INSTDIR\${QM_LAUNCHER_FILE}" 0
  StrCpy $0 "$SMPROGRAMS\${PRODUCT}.lnk"
  Call SetShortcutAppId

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${QM_LAUNCHER_FILE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; The runtime is registered per machine (in the 32-bit view) or per user.
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    StrCpy $0 "${NO_RUNTIME_TEXT}"
    Call WriteLog
    ${If} $Passive == 0
    ${AndIfNot} ${Silent}
      MessageBox MB_OK|MB_ICONINFORMATION "${NO_RUNTIME_TEXT}"
    ${EndIf}
  ${EndIf}

  ${If} $Relaunch == 1
    StrCpy $0 "Starting ${PRODUCT} with: $LaunchArgs"
    Call WriteLog
    ClearErrors
    Exec '"$INSTDIR\${QM_LAUNCHER_FILE}" $LaunchArgs'
    ${If} ${Errors}
      StrCpy $0 "${PRODUCT} could not be started"
    ${Else}
      StrCpy $0 "${PRODUCT} started"
    ${EndIf}
    Call WriteLog
  ${EndIf}
  FileClose $Log
SectionEnd

Section "Uninstall"
  ; Every version folder, and what a setup left unfinished.
  FindFirst $0 $1 "$INSTDIR\${QM_VERSION_FOLDER_PREFIX}*"
  ${DoWhile} $1 != ""
    RMDir /r "$INSTDIR\$1"
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Delete "$INSTDIR\${QM_LAUNCHER_FILE}"
  Delete "$INSTDIR\${QM_LAUNCHER_FILE}.new"
  Delete "$INSTDIR\${QM_RECORD_FILE}"
  Delete "$INSTDIR\${QM_RECORD_FILE}.tmp"
  Delete "$INSTDIR\${QM_LOG_FILE}"
  Delete "$INSTDIR\uninstall.exe"
  Call un.RemoveInPlaceLayout
  Delete "${START_RECORDS}"
  ; Not recursive: whatever else lives in the folder is the user's.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The URL scheme the program registered for itself at start.
  DeleteRegKey HKCU "Software\Classes\quillmate"
SectionEnd
