; SPDX-License-Identifier: MIT
; The Windows installer: Horvane for the current user alone, without administrator
; rights, under %LOCALAPPDATA%\Programs\Horvane, with a Start menu entry, an entry under
; the installed programs and an uninstaller that leaves nothing behind. Built by the
; Windows build (installer/CMakeLists.txt), which defines VERSION, EXE, LICENSE, ICON (the
; program's own icon group) and OUTFILE.
;
; Over a running copy it asks that copy to close and waits for it; a program file it still
; cannot replace ends the install with the reason (on standard error when silent, /S) and
; a status other than 0, before anything of the old install has changed.
; A 64-bit installer for the 64-bit program.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Horvane"
!define SETTINGS_KEY "SOFTWARE\Quenbrook\Horvane"
!define HOMEPAGE "https://horvane.example.org/"
!define STILL_RUNNING "$INSTDIR\horvane.exe cannot be replaced: Horvane is still running from it."
; How long a running copy has to end once asked to close.
!define CLOSE_WAIT_MS 10000

!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

Name "Horvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Horvane"
LicenseData "${LICENSE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "Horvane"
VIAddVersionKey /LANG=1033 "CompanyName" "Quenbrook"
VIAddVersionKey /LANG=1033 "FileDescription" "Horvane installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 Quenbrook. MIT licence."

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Asks the copy of Horvane run from $INSTDIR, if one is running, to close, as its close
; box would: the window it has open over its main window (the setup panel, a message)
; first, then the main window (the dialog class, titled "Horvane"). Asks again every
; quarter of a second, since a window that is closing takes no request, until its process
; ends or CLOSE_WAIT_MS have passed. A copy run from elsewhere is left alone.
Function CloseRunningCopy
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 0
  ${Do}
    FindWindow $0 "#32770" "Horvane" "" $0
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x00101000, i 0, i r1) p .r2'
    ${If} $2 P<> 0
      System::Call 'kernel32::QueryFullProcessImageNameW(p r2, i 0, w .r3, *i ${NSIS_MAX_STRLEN})'
      ; StrCmp ignores letter case, as the file system does.
      ${If} $3 == "$INSTDIR\horvane.exe"
        System::Call 'kernel32::GetTickCount() i .r4'
        ${Do}
          System::Call 'user32::GetLastActivePopup(p r0) p .r1'
          ; SMTO_NORMAL, a second at most for a copy that does not answer.
          System::Call 'user32::SendMessageTimeoutW(p r1, i ${WM_CLOSE}, p 0, p 0, i 0, i 1000, *p)'
          System::Call 'kernel32::WaitForSingleObject(p r2, i 250) i .r3'
          ${If} $3 = 0  ; WAIT_OBJECT_0: it ended
            ${Break}
          ${EndIf}
          System::Call 'kernel32::GetTickCount() i .r3'
          IntOp $3 $3 - $4
        ${LoopUntil} $3 >= ${CLOSE_WAIT_MS}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Ends the install with the reason on the top of the stack: on standard error as well
; when silent, where no message box is shown. The status is then 2, as for any aborted
; install.
Function FailWith
  Exch $0
  ${If} ${Silent}
    StrCpy $0 "$0$\r$\n"
    ; Its length in the bytes of the ANSI text it is written as.
    System::Call 'kernel32::lstrlenA(m r0) i .r2'
    System::Call 'kernel32::GetStdHandle(i -12) p .r1'
    ${If} $1 P<> 0
    ${AndIf} $1 P<> -1
      System::Call 'kernel32::WriteFile(p r1, m r0, i r2, *i, p 0)'
    ${EndIf}
    StrCpy $0 $0 -2
  ${EndIf}
  Abort "$0"
FunctionEnd

Section
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; The program first: while it cannot be replaced nothing else changes.
  Call CloseRunningCopy
  SetOverwrite try
  retry:
  ClearErrors
  File "/oname=horvane.exe" "${EXE}"
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONSTOP "${STILL_RUNNING} Close it, then retry." \
        /SD IDCANCEL IDRETRY retry
    Push "Horvane setup: ${STILL_RUNNING} Nothing was installed."
    Call FailWith
  ${EndIf}
  SetOverwrite on
  File "/oname=LICENSE.txt" "${LICENSE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Horvane.lnk" "$INSTDIR\horvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Horvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quenbrook"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\horvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${HOMEPAGE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${HOMEPAGE}"
  ; What the folder holds, uninstaller included, in KB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Horvane.lnk"
  Delete "$INSTDIR\horvane.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The program's one setting, and the maker's key once nothing else is under it.
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKCU "SOFTWARE\Quenbrook"
SectionEnd
