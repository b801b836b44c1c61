; The Windows setup program: Nimbrel-Setup-<version>.exe.
;
; Built by makensis from the build (packaging/CMakeLists.txt), which defines:
;   VERSION      0.3.3            the program's version
;   PROGRAM      <path>           the built Nimbrel.exe
;   ICON         <path>           assets/nimbrel.ico
;   OUTFILE      <path>           where the setup program goes
;   RCLONE_EXE   <path>           optional: rclone.exe to install beside the program
;   WINFSP_MSI   <path>           optional: the WinFsp installer (winfsp.msi)
;   COMPRESSOR   lzma|zlib        optional, lzma by default
;
; Everything lands in one folder, per machine: Nimbrel.exe, rclone.exe,
; winfsp.msi and Uninstall.exe, which the program looks for beside itself
; (updates, uninstall, the WinFsp dialog, finding rclone). Switches: /S runs
; silently, /D=<folder> (last on the line) chooses the folder. The uninstaller
; takes /S and _?=<folder>, as the program's own uninstall starts it.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin

!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}

!define PRODUCT "Nimbrel"
!define PUBLISHER "Nimbrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Nimbrel"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\Nimbrel"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; No InstallDir: .onInit picks the folder of an earlier installation, else
; Program Files, unless /D named one.
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "Nimbrel-Setup-${VERSION}.exe"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Nimbrel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Nimbrel"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; ---- Shared by the installer and the uninstaller ----

; Waits until $INSTDIR\Nimbrel.exe can be written, that is until no copy of
; the program runs from the folder. Asks the user to quit it (Cancel stops the
; setup); silent runs (the update hand-over has already waited for the app)
; wait up to 60 s and then go on, moving files in use aside.
; Leaves $R0 "free" or "busy".
!macro WAIT_FOR_APP un
Function ${un}waitForApp
  StrCpy $R1 0
  ${Do}
    StrCpy $R0 "free"
    ${IfNot} ${FileExists} "$INSTDIR\Nimbrel.exe"
      ${Break}
    ${EndIf}
    ClearErrors
    FileOpen $R2 "$INSTDIR\Nimbrel.exe" a
    ${IfNot} ${Errors}
      FileClose $R2
      ${Break}
    ${EndIf}
    StrCpy $R0 "busy"
    ${If} ${Silent}
      ${If} $R1 >= 120
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
      Sleep 500
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Nimbrel is running. Choose Quit in its menu in the notification area, then Retry." \
        /SD IDRETRY IDRETRY again
      Abort "Nimbrel is still running."
      again:
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_APP ""
!insertmacro WAIT_FOR_APP "un."

; ---- Asking a running copy to quit ----

; Asks the copy of the program that runs for this user to quit, through its
; single-instance channel ("Nimbrel.exe quit"), and waits up to 30 s for it to
; end: it stops its drives and removes its sidebar entries itself, so that no
; file is in use when the files are replaced or removed. A copy that does not
; know the request (an older version) is left to waitForApp.
!macro ASK_APP_TO_QUIT un
Function ${un}askAppToQuit
  ${If} ${FileExists} "$INSTDIR\Nimbrel.exe"
    nsExec::Exec '"$INSTDIR\Nimbrel.exe" quit -wait 30'
    Pop $R4
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ASK_APP_TO_QUIT ""
!insertmacro ASK_APP_TO_QUIT "un."

; Stops the service when it is installed (it runs Nimbrel.exe from this folder)
; and gives it up to 20 s to end. Leaves $R3 "present" or "absent".
!macro STOP_SERVICE un
Function ${un}stopService
  StrCpy $R3 "absent"
  ClearErrors
  ReadRegStr $R4 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    StrCpy $R3 "present"
    nsExec::Exec '"$SYSDIR\sc.exe" stop Nimbrel'
    Pop $R4
    StrCpy $R1 0
    ${DoWhile} $R1 < 40
      ClearErrors
      FileOpen $R2 "$INSTDIR\Nimbrel.exe" a
      ${IfNot} ${Errors}
        FileClose $R2
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
      Sleep 500
    ${Loop}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_SERVICE ""
!insertmacro STOP_SERVICE "un."

; ---- Permissions of the install folder ----
;
; The service runs Nimbrel.exe and rclone.exe from the install folder as
; LocalSystem, so only administrators and SYSTEM may change the folder, where
; ever /D points: owner Administrators, inheritance from the parent cut,
; Administrators and SYSTEM full control, Users read and run, and everything
; inside reset to inherit that. icacls is the system's own tool
; ($SYSDIR\icacls.exe); the SIDs are the well-known ones, so the names do not
; depend on the system's language. A folder that cannot be protected stops
; the installation.

!macro ICACLS args
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" ${args}'
  Pop $0
!macroend

Function protectInstallFolder
  Push $0
  ; The owner first: an owner may always rewrite the access list.
  !insertmacro ICACLS '"$INSTDIR" /setowner *S-1-5-32-544 /T /C /Q'
  StrCmp $0 "0" 0 protectFailed
  ; Explicit entries anyone left on the folder go, then the folder's own list
  ; replaces what it inherited.
  !insertmacro ICACLS '"$INSTDIR" /reset /Q'
  StrCmp $0 "0" 0 protectFailed
  !insertmacro ICACLS '"$INSTDIR" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F /grant:r *S-1-5-18:(OI)(CI)F /grant:r *S-1-5-32-545:(OI)(CI)RX /Q'
  StrCmp $0 "0" 0 protectFailed
  ; What an earlier installation left inside inherits the folder's list (an
  ; empty folder has nothing to reset, which icacls reports as a failure).
  !insertmacro ICACLS '"$INSTDIR\*" /reset /T /C /Q'
  Pop $0
  Return
protectFailed:
  Pop $0
  MessageBox MB_OK|MB_ICONSTOP "The permissions of $INSTDIR could not be set; choose another folder." /SD IDOK
  SetErrorLevel 2
  Quit
FunctionEnd

; ---- Installer ----

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $INSTDIR == ""
    StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
  ${EndIf}
FunctionEnd

; A file in use (a copy of the program or an rclone mount still running from
; the folder) is moved aside, which Windows allows, and the new one written in
; its place; the old one goes at the next restart.
!macro PLACE source name
  ${If} ${FileExists} "$INSTDIR\${name}"
    ClearErrors
    Delete "$INSTDIR\${name}"
    ${If} ${Errors}
      Delete "$INSTDIR\${name}.old"
      Rename "$INSTDIR\${name}" "$INSTDIR\${name}.old"
      Delete /REBOOTOK "$INSTDIR\${name}.old"
    ${EndIf}
  ${EndIf}
  File "/oname=${name}" "${source}"
!macroend

Section "Nimbrel" SecMain
  SectionIn RO
  SetRegView 64
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  Call protectInstallFolder

  Call stopService
  Call askAppToQuit
  Call waitForApp

  !insertmacro PLACE "${PROGRAM}" "Nimbrel.exe"
!ifdef RCLONE_EXE
  !insertmacro PLACE "${RCLONE_EXE}" "rclone.exe"
!endif
!ifdef WINFSP_MSI
  !insertmacro PLACE "${WINFSP_MSI}" "winfsp.msi"
!endif
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Nimbrel.exe" "" "$INSTDIR\Nimbrel.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Nimbrel.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The service (if any) runs the new program from now on.
  ${If} $R3 == "present"
    nsExec::Exec '"$SYSDIR\sc.exe" start Nimbrel'
    Pop $0
  ${EndIf}
SectionEnd

; ---- Uninstaller ----

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  ; Started in place (_?=<folder>, as the program does): a running
  ; Uninstall.exe cannot delete itself, so a copy in the temporary folder does
  ; the work and this one ends.
  ${If} $EXEDIR == $INSTDIR
    GetTempFileName $0
    Delete $0
    StrCpy $0 "$0.exe"
    CopyFiles /SILENT "$EXEPATH" "$0"
    ${If} ${FileExists} "$0"
      ${If} ${Silent}
        Exec '"$0" /S _?=$INSTDIR'
      ${Else}
        Exec '"$0" _?=$INSTDIR'
      ${EndIf}
      SetErrorLevel 0
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all

  Call un.stopService
  Call un.askAppToQuit
  Call un.waitForApp
  ; The program removes its own service and its shell entries (the "Open live
  ; in Office" verb, the login item, the sidebar entries) of the user who runs
  ; this uninstaller. Settings and sign-ins stay: the program's own uninstall
  ; deletes them, or the user below.
  ${If} ${FileExists} "$INSTDIR\Nimbrel.exe"
    ${If} $R3 == "present"
      ExecWait '"$INSTDIR\Nimbrel.exe" service uninstall'
    ${EndIf}
    ExecWait '"$INSTDIR\Nimbrel.exe" shell unregister'
  ${EndIf}
  ${If} $R3 == "present"
    nsExec::Exec '"$SYSDIR\sc.exe" delete Nimbrel'
    Pop $0
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete /REBOOTOK "$INSTDIR\Nimbrel.exe"
  Delete /REBOOTOK "$INSTDIR\Nimbrel.exe.old"
  Delete /REBOOTOK "$INSTDIR\rclone.exe"
  Delete /REBOOTOK "$INSTDIR\rclone.exe.old"
  Delete "$INSTDIR\winfsp.msi"
  Delete "$INSTDIR\winfsp.msi.old"
  ; The copy that runs this may be the one started in place a moment ago;
  ; give it a few seconds to end.
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\Uninstall.exe"
    ${IfNot} ${Errors}
    ${OrIf} $1 >= 20
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    Sleep 250
  ${Loop}
  Delete /REBOOTOK "$INSTDIR\Uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The service's own log and rclone cache ($APPDATA is %ProgramData% here;
  ; only administrators and SYSTEM write there); the folders go only when
  ; nothing else is left in them.
  RMDir /r "$APPDATA\Nimbrel\cache"
  Delete "$APPDATA\Nimbrel\logs\service.log"
  RMDir "$APPDATA\Nimbrel\logs"
  RMDir "$APPDATA\Nimbrel"

  ${IfNot} ${Silent}
    SetShellVarContext current
    ${If} ${FileExists} "$APPDATA\Nimbrel\*.*"
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Also delete your Nimbrel settings and logs ($APPDATA\Nimbrel)?" /SD IDNO IDNO keep
      RMDir /r "$APPDATA\Nimbrel"
      keep:
    ${EndIf}
  ${EndIf}
  ; A temporary copy of the uninstaller goes at the next restart.
  ${If} $EXEDIR != $INSTDIR
    Delete /REBOOTOK "$EXEPATH"
  ${EndIf}
SectionEnd
