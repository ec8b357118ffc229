; The Quillmate setup program: a per-user installation without administrator rights.
;
; Arguments (the updater passes them; see updater/windows_command_line.cpp):
;   /S        silent: no window at all
;   /P        passive: progress only, no questions
;   /R        start Quillmate when done
;   /UPDATE   replace the installation in place (the web view's data stays where it is); a
;             version that the program went back from is declined (exit code 3, a line in
;             install.log), so that a kept version older than the refusal, whose updater knows
;             nothing of it, does not install it again. Installed by hand, it is installed.
;   /ARGS ... everything after it is handed to Quillmate as its command line, as quoted
;
; Defined by the build: VERSION, PROGRAM, LOADER, ICON, OUTFILE. Test builds may define
; STOP_HOOK (see StopPoint).
;
; The installed pair is never written over. The new files are written beside it as *.new; a
; journal (update.journal: the version it replaces, then the new one) says that both are complete;
; the old pair is copied into previous\ (previous\version written last: without it the copy is
; no version to go back to); quillmate.exe is replaced by a rename, then the loader, and the
; journal goes. A setup that ends anywhere leaves a program that starts: the old pair, or the new
; program beside the old loader with the journal, which the program completes when it starts
; (src/start_guard.hpp) and the next setup completes before anything else. The program goes
; back to previous\ by itself when the new version keeps ending before its first page; what it
; leaves half done of that (rollback.journal) is completed here before anything else.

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
!define JOURNAL "update.journal"
!define KEPT "previous"
; Going back to the kept version (src/start_guard.hpp): the kept pair copied beside with .kept,
; the program's helper copy, and the journal that vouches for the copies.
!define ROLLBACK_JOURNAL "rollback.journal"
!define ROLLBACK_HELPER "quillmate-rollback.exe"
; Held while the setup runs, so that a program started meanwhile leaves the folder alone.
!define SETUP_MUTEX "Local\QuillmateSetup"
; The program's taskbar identity (src/main_windows.cpp), which its Start-menu shortcut carries
; too: the pinned shortcut and the running window are then one taskbar button.
!define APP_ID "app.quillmate.desktop"
; The program's start records (src/start_guard_windows.cpp), in its data folder.
!define START_RECORDS "$LOCALAPPDATA\app.quillmate.desktop\start-records.txt"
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

; A rename that replaces the target in one step, on disk before the next step relies on it.
; In: $0 from, $1 to. Out: $2 nonzero on success.
Function ReplaceFile
  System::Call 'kernel32::MoveFileExW(w r0, w r1, i 9) i .r2'
FunctionEnd

; In: $0 from, $1 to. Out: $2 nonzero on success.
Function CopyFile
  System::Call 'kernel32::CopyFileW(w r0, w r1, i 0) i .r2'
FunctionEnd

; In: $0 the file, $1 the line to put in it; written beside it and renamed over it.
Function WriteSmallFile
  FileOpen $3 "$0.tmp" w
  FileWrite $3 "$1$\r$\n"
  FileClose $3
  StrCpy $1 $0
  StrCpy $0 "$0.tmp"
  Call ReplaceFile
FunctionEnd

; Completes the switch that the journal describes, from wherever it stopped: the old pair is
; kept while its program is still in place, then the program is replaced, then the loader.
; The journal stays when a rename fails (the program still running), for the next setup or the
; program's own start.
Function FinishSwitch
  ${IfNot} ${FileExists} "$INSTDIR\${JOURNAL}"
    Return
  ${EndIf}
  FileOpen $3 "$INSTDIR\${JOURNAL}" r
  FileRead $3 $4
  FileRead $3 $5
  FileClose $3
  Push $4
  Call TrimLine
  Pop $4
  Push $5
  Call TrimLine
  Pop $5
  ; The same version installed again keeps the version kept before it.
  ${If} ${FileExists} "$INSTDIR\quillmate.exe.new"
  ${AndIf} ${FileExists} "$INSTDIR\quillmate.exe"
  ${AndIf} ${FileExists} "$INSTDIR\WebView2Loader.dll"
  ${AndIf} $4 != $5
    CreateDirectory "$INSTDIR\${KEPT}"
    Delete "$INSTDIR\${KEPT}\version"
    ${StopPoint} kept-invalid
    StrCpy $0 "$INSTDIR\quillmate.exe"
    StrCpy $1 "$INSTDIR\${KEPT}\quillmate.exe"
    Call CopyFile
    ${StopPoint} kept-program
    StrCpy $0 "$INSTDIR\WebView2Loader.dll"
    StrCpy $1 "$INSTDIR\${KEPT}\WebView2Loader.dll"
    Call CopyFile
    ${StopPoint} kept-loader
    ${If} ${FileExists} "$INSTDIR\${KEPT}\quillmate.exe"
    ${AndIf} ${FileExists} "$INSTDIR\${KEPT}\WebView2Loader.dll"
      StrCpy $0 "$INSTDIR\${KEPT}\version"
      StrCpy $1 $4
      Call WriteSmallFile
      StrCpy $0 "Kept ${PRODUCT} $4 in $INSTDIR\${KEPT}"
      Call WriteLog
    ${EndIf}
    ${StopPoint} kept-version
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\quillmate.exe.new"
    StrCpy $0 "$INSTDIR\quillmate.exe.new"
    StrCpy $1 "$INSTDIR\quillmate.exe"
    Call ReplaceFile
    ${If} $2 == 0
      StrCpy $0 "quillmate.exe could not be replaced (is it still running?); the update is completed at the next start of the setup program"
      Call WriteLog
      Return
    ${EndIf}
    ${StopPoint} program-switched
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\WebView2Loader.dll.new"
    StrCpy $0 "$INSTDIR\WebView2Loader.dll.new"
    StrCpy $1 "$INSTDIR\WebView2Loader.dll"
    Call ReplaceFile
    ${If} $2 == 0
      StrCpy $0 "WebView2Loader.dll could not be replaced; the update is completed when ${PRODUCT} starts"
      Call WriteLog
      Return
    ${EndIf}
    ${StopPoint} loader-switched
  ${EndIf}
  ; The installed pair's version, read by the next setup as the version it replaces.
  StrCpy $0 "$INSTDIR\version"
  StrCpy $1 $5
  Call WriteSmallFile
  Delete "$INSTDIR\${JOURNAL}"
  ${StopPoint} journal-removed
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

; Completes going back to the kept version that the program left half done: the loader, then
; the program, each by one rename, then the version file; the kept folder and the journal go,
; as the program's helper does them. Copies that no journal vouches for are dropped.
Function FinishRollback
  ${IfNot} ${FileExists} "$INSTDIR\${ROLLBACK_JOURNAL}"
    Delete "$INSTDIR\quillmate.exe.kept"
    Delete "$INSTDIR\WebView2Loader.dll.kept"
    Delete "$INSTDIR\${ROLLBACK_HELPER}"
    Return
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\WebView2Loader.dll.kept"
    StrCpy $0 "$INSTDIR\WebView2Loader.dll.kept"
    StrCpy $1 "$INSTDIR\WebView2Loader.dll"
    Call ReplaceFile
    ${If} $2 == 0
      Return
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\quillmate.exe.kept"
    StrCpy $0 "$INSTDIR\quillmate.exe.kept"
    StrCpy $1 "$INSTDIR\quillmate.exe"
    Call ReplaceFile
    ${If} $2 == 0
      Return
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${KEPT}\version"
    StrCpy $0 "$INSTDIR\${KEPT}\version"
    StrCpy $1 "$INSTDIR\version"
    Call ReplaceFile
  ${EndIf}
  Delete "$INSTDIR\${KEPT}\quillmate.exe"
  Delete "$INSTDIR\${KEPT}\WebView2Loader.dll"
  RMDir "$INSTDIR\${KEPT}"
  Delete "$INSTDIR\${ROLLBACK_JOURNAL}"
  Delete "$INSTDIR\${ROLLBACK_HELPER}"
  StrCpy $0 "Completed going back to the kept version of ${PRODUCT}, which ${PRODUCT} had left unfinished"
  Call WriteLog
FunctionEnd

; Whether the program's start records refuse this version: not newer than the version it went
; back from, as the program's background update judges it. Out: $R6 1 or 0, $R7 that version.
Function IsRefused
  StrCpy $R6 0
  StrCpy $R7 ""
  ClearErrors
  FileOpen $3 "${START_RECORDS}" r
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
    StrCpy $5 $4 8
    ${If} $5 == "refused "
      StrCpy $R7 $4 "" 8
    ${EndIf}
  ${Loop}
  FileClose $3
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

; The program that is being replaced may still be ending; wait until its file can be written.
Function WaitForProgramFile
  StrCpy $3 0
  ${DoWhile} $3 < 100
    ClearErrors
    FileOpen $4 "$INSTDIR\quillmate.exe" a
    ${IfNot} ${Errors}
      FileClose $4
      Return
    ${EndIf}
    IfFileExists "$INSTDIR\quillmate.exe" 0 +2
      Sleep 100
    IntOp $3 $3 + 1
  ${Loop}
FunctionEnd

Section "Quillmate"
  SetOutPath "$INSTDIR"
  ; Appended to: the program writes there too when it goes back to a kept version.
  ${If} ${FileExists} "$INSTDIR\install.log"
    FileOpen $Log "$INSTDIR\install.log" a
    FileSeek $Log 0 END
  ${Else}
    FileOpen $Log "$INSTDIR\install.log" w
    FileWriteUTF16LE /BOM $Log ""
  ${EndIf}
  ; Released by the system when the setup ends, however it ends.
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_MUTEX}") p .R8'
  ${If} $UpdateMode == 1
    StrCpy $0 "Updating ${PRODUCT} in $INSTDIR to ${VERSION}"
    Call WriteLog
    Call WaitForProgramFile
    ; Declined before anything is touched; the program that started this setup has ended, so
    ; the installed one is started again as the update would have started the new one.
    Call IsRefused
    ${If} $R6 == 1
      StrCpy $0 "Not installing ${PRODUCT} ${VERSION}: this computer went back from ${PRODUCT} $R7 to the kept version because it did not reach its first page; only a newer version is installed automatically"
      Call WriteLog
      ${If} $Relaunch == 1
        Exec '"$INSTDIR\quillmate.exe" $LaunchArgs'
      ${EndIf}
      FileClose $Log
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${Else}
    StrCpy $0 "Installing ${PRODUCT} ${VERSION} in $INSTDIR"
    Call WriteLog
  ${EndIf}

  ; What an earlier setup or a going back left half done is finished first, so that the pair
  ; kept below is a whole version.
  Call FinishRollback
  Call FinishSwitch
  ${If} $UpdateMode == 0
    ; Installed by hand: a person chose this version, so earlier failed starts and a refusal
    ; of it no longer count.
    Delete "${START_RECORDS}"
  ${EndIf}
  ClearErrors
  FileOpen $3 "$INSTDIR\version" r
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

  ; Only the program's own files: the web view's data folder is never touched.
  File "/oname=quillmate.exe.new" "${PROGRAM}"
  ${StopPoint} program-written
  File "/oname=WebView2Loader.dll.new" "${LOADER}"
  ${StopPoint} loader-written
  StrCpy $0 "$INSTDIR\${JOURNAL}"
  StrCpy $1 "$OldVersion$\r$\n${VERSION}"
  Call WriteSmallFile
  ${StopPoint} journal-written
  Call FinishSwitch
  ${IfNot} ${FileExists} "$INSTDIR\${JOURNAL}"
    StrCpy $0 "Installed ${PRODUCT} ${VERSION}"
    Call WriteLog
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillmate.exe" "" "$INSTDIR\quillmate.exe" 0
  StrCpy $0 "$SMPROGRAMS\${PRODUCT}.lnk"
  Call SetShortcutAppId

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillmate.exe,0"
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
    Exec '"$INSTDIR\quillmate.exe" $LaunchArgs'
    ${If} ${Errors}
      StrCpy $0 "${PRODUCT} could not be started"
    ${Else}
      StrCpy $0 "${PRODUCT} started"
    ${EndIf}
    Call WriteLog
    FileClose $Log
  ${Else}
    FileClose $Log
  ${EndIf}
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\quillmate.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\install.log"
  Delete "$INSTDIR\uninstall.exe"
  ; The kept version, and what an update or a rollback cut short left.
  Delete "$INSTDIR\${KEPT}\quillmate.exe"
  Delete "$INSTDIR\${KEPT}\WebView2Loader.dll"
  Delete "$INSTDIR\${KEPT}\version"
  Delete "$INSTDIR\${KEPT}\version.tmp"
  RMDir "$INSTDIR\${KEPT}"
  Delete "$INSTDIR\quillmate.exe.new"
  Delete "$INSTDIR\WebView2Loader.dll.new"
  Delete "$INSTDIR\quillmate.exe.kept"
  Delete "$INSTDIR\WebView2Loader.dll.kept"
  Delete "$INSTDIR\${ROLLBACK_HELPER}"
  Delete "$INSTDIR\${ROLLBACK_JOURNAL}"
  Delete "$INSTDIR\${ROLLBACK_JOURNAL}.tmp"
  Delete "$INSTDIR\${JOURNAL}"
  Delete "$INSTDIR\${JOURNAL}.tmp"
  Delete "$INSTDIR\version"
  Delete "$INSTDIR\version.tmp"
  Delete "${START_RECORDS}"
  ; Not recursive: whatever else lives in the folder is the user's.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The URL scheme the program registered for itself at start.
  DeleteRegKey HKCU "Software\Classes\quillmate"
SectionEnd
