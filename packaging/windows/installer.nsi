; Vardel's installer for Windows: per user, without elevation, into
; %LOCALAPPDATA%\Programs\Vardel. Built by the windows-release preset (target
; windows_packages) with makensis, which is given:
;   VERSION       the project's version (1.0.7)
;   DESKTOP_SHELL GATEWAY  the release programs
;   ICON          the app icon
;   OUTFILE       the installer to write
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Vardel"
!define PUBLISHER "Vardel developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vardel"
!define LINK_KEY "Software\Classes\vardel"
; Start at login, and the one-shot repair of the system proxy at the next login.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_ONCE_KEY "Software\Microsoft\Windows\CurrentVersion\RunOnce"
!define RUN_VALUE "Vardel"
!define REPAIR_VALUE "!Vardel proxy repair"
; The records and the runtime folders of the standard layout.
!define DATA_FOLDER "app.vardel.desktop"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Vardel"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Vardel"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=desktop-shell.exe" "${DESKTOP_SHELL}"
  File "/oname=vardel-gateway.exe" "${GATEWAY}"
  ; Where the user puts vardel-helper.exe and vardel-tunnel.exe: neither ships.
  CreateDirectory "$INSTDIR\sidecars\windows"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Vardel.lnk" "$INSTDIR\desktop-shell.exe" "" "$INSTDIR\desktop-shell.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\desktop-shell.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; vardel://profile?data=... links open the window with the link in its import dialog.
  WriteRegStr HKCU "${LINK_KEY}" "" "URL:Vardel profile link"
  WriteRegStr HKCU "${LINK_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${LINK_KEY}\DefaultIcon" "" "$INSTDIR\desktop-shell.exe,0"
  WriteRegStr HKCU "${LINK_KEY}\shell\open\command" "" '"$INSTDIR\desktop-shell.exe" "%1"'
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; The program ends what Vardel left running (each sidecar checked to be ours) and puts
  ; back a system proxy it switched. It refuses while Vardel itself runs.
  ExecWait '"$INSTDIR\desktop-shell.exe" --uninstall' $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "Vardel is still running. Quit it from its window or tray, then uninstall again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegValue HKCU "${RUN_ONCE_KEY}" "${REPAIR_VALUE}"
  DeleteRegKey HKCU "${LINK_KEY}"
  Delete "$SMPROGRAMS\Vardel.lnk"
  ; The window's own Edge profile.
  RMDir /r "$LOCALAPPDATA\${DATA_FOLDER}\edge-window"

  ; The records stay unless the user asks otherwise; a silent uninstall keeps them.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove your Vardel profiles, shares, settings and logs?" /SD IDNO IDNO keep_records
    RMDir /r "$APPDATA\${DATA_FOLDER}"
    RMDir /r "$LOCALAPPDATA\${DATA_FOLDER}"
  keep_records:

  ; Only what this installer put there, and the sidecars a user put beside it for us;
  ; the folders go when nothing else is left in them.
  Delete "$INSTDIR\desktop-shell.exe"
  Delete "$INSTDIR\vardel-gateway.exe"
  Delete "$INSTDIR\sidecars\windows\vardel-helper.exe"
  Delete "$INSTDIR\sidecars\windows\vardel-tunnel.exe"
  RMDir "$INSTDIR\sidecars\windows"
  RMDir "$INSTDIR\sidecars"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
