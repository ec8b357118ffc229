; The Quillmate setup program: a per-user installation without administrator rights.
;
; Arguments (the updater passes them; see updater/windows_command_line.cpp):
;   /S        silent: no window at all
;   /P        passive: progress only, no questions
;   /R        start Quillmate when done
;   /UPDATE   replace the installation in place (the web view's data stays where it is)
;   /ARGS ... everything after it is handed to Quillmate as its command line, as quoted
;
; Defined by the build: VERSION, PROGRAM, LOADER, ICON, OUTFILE.

; A 64-bit setup for a 64-bit program; it also runs where no 32-bit layer exists.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
; No file times go into the setup program, so the same inputs give the same bytes.
SetDateSave off

!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Quillmate"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmate"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define NO_RUNTIME_TEXT "Quillmate needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Quillmate is installed, but its window stays empty until the runtime is there. Install the WebView2 Runtime from Microsoft (https://go.microsoft.com/fwlink/p/?LinkId=2124703), then start Quillmate again."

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
  FileOpen $Log "$INSTDIR\install.log" w
  FileWriteUTF16LE /BOM $Log ""
  ${If} $UpdateMode == 1
    StrCpy $0 "Updating ${PRODUCT} in $INSTDIR to ${VERSION}"
    Call WriteLog
    Call WaitForProgramFile
  ${Else}
    StrCpy $0 "Installing ${PRODUCT} ${VERSION} in $INSTDIR"
    Call WriteLog
  ${EndIf}

  ; Only the program's own files: the web view's data folder is never touched.
  File "/oname=quillmate.exe" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillmate.exe" "" "$INSTDIR\quillmate.exe" 0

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
  ; Not recursive: whatever else lives in the folder is the user's.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The URL scheme the program registered for itself at start.
  DeleteRegKey HKCU "Software\Classes\quillmate"
SectionEnd
