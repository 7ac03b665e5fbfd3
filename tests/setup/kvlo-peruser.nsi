; The per-user setup program of the builds before the install was per
; machine, kept for the test of the update from such an install
; (tests/setup/setup-test.sh): it installs for the user who runs it into
; %LOCALAPPDATA%\Programs\Zorvik Kavlo, registers under HKEY_CURRENT_USER and
; starts the program at logon through the user's Run key. Built by CMake as
; tests/kvlo-setup-2.9.0.exe; never shipped.
;
; The program is 64-bit only, and so is its setup program.
Target amd64-unicode
!include "${GENERATED}/version.nsh"
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZorvikKavlo"
!define APP_PATHS_KEY "Software\Microsoft\Windows\CurrentVersion\App Paths\kvlo.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
; The program's single-instance mutex (src/app/SingleInstance.cpp) and its
; end request (CKVLODlg::kEndRequestName).
!define INSTANCE_MUTEX "Global\{6F0B5D7E-2C41-4B8A-9E53-1A7C0F2D9B61}"
!define END_REQUEST "ZorvikKavlo.EndProgram"
; How long to wait for the program, in half seconds, before asking the user
; again (30 s), and the most a silent run waits (10 minutes, a backup's end).
!define WAIT_ROUND 60
!define SILENT_ROUNDS 20

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${SOURCE_DIR}/resources/images/kvlo.ico"
!define MUI_UNICON "${SOURCE_DIR}/resources/images/kvlo.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\kvlo.exe"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

LangString SectionProgram ${LANG_ENGLISH} "${PRODUCT_NAME}"
LangString SectionProgram ${LANG_GERMAN} "${PRODUCT_NAME}"
LangString SectionLogon ${LANG_ENGLISH} "Start at logon"
LangString SectionLogon ${LANG_GERMAN} "Bei der Anmeldung starten"
LangString SectionData ${LANG_ENGLISH} "Also remove the settings and the history"
LangString SectionData ${LANG_GERMAN} "Auch die Einstellungen und den Verlauf entfernen"
LangString StillRunning ${LANG_ENGLISH} "${PRODUCT_NAME} is still running a backup and ends when it is done.$\r$\n$\r$\nRetry to wait longer, or cancel."
LangString StillRunning ${LANG_GERMAN} "${PRODUCT_NAME} führt noch eine Sicherung aus und endet, sobald sie fertig ist.$\r$\n$\r$\nWiederholen wartet länger, Abbrechen bricht ab."

; Asks a running program to end and waits until it has; aborts (exit code
; 2) when it does not end and the user cancels, or a silent run has waited
; its longest.
!macro END_RUNNING_PROGRAM un
Function ${un}EndRunningProgram
  StrCpy $R0 0  ; half seconds waited this round
  StrCpy $R1 0  ; rounds
  System::Call 'user32::RegisterWindowMessageW(w "${END_REQUEST}") i.R2'
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p.R3'
    ${If} $R3 = 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R3)'
    ${If} $R0 = 0
      System::Call 'user32::PostMessageW(p 0xffff, i R2, p 0, p 0)'
    ${EndIf}
    Sleep 500
    IntOp $R0 $R0 + 1
    ${If} $R0 >= ${WAIT_ROUND}
      StrCpy $R0 0
      IntOp $R1 $R1 + 1
      ${If} ${Silent}
        ${If} $R1 >= ${SILENT_ROUNDS}
          SetErrorLevel 2
          Quit
        ${EndIf}
      ${Else}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" IDRETRY keep_waiting
        SetErrorLevel 2
        Quit
        keep_waiting:
      ${EndIf}
    ${EndIf}
  ${Loop}
  ; The mutex goes with the program's last handle, just before the process
  ; ends: give it a moment to let go of its files.
  Sleep 1000
FunctionEnd
!macroend
!insertmacro END_RUNNING_PROGRAM ""
!insertmacro END_RUNNING_PROGRAM "un."

Section "$(SectionProgram)" SecProgram
  SectionIn RO
  Call EndRunningProgram
  SetOutPath "$INSTDIR"
  ; The program files only: the job (instructions.config), the history
  ; (history.event) and the log beside them are the user's and stay.
  File "${BUILD_DIR}/kvlo.exe"
  File "${BUILD_DIR}/kvlocli.exe"
  File "${BUILD_DIR}/kvlors.dll"
  SetOutPath "$INSTDIR\de-DE"
  File "/oname=kvlors.dll" "${BUILD_DIR}/de-DE/kvlors.dll"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${APP_PATHS_KEY}" "" "$INSTDIR\kvlo.exe"
  WriteRegStr HKCU "${APP_PATHS_KEY}" "Path" "$INSTDIR"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\kvlo.exe" "" "$INSTDIR\kvlo.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kvlo.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "$(SectionLogon)" SecLogon
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT_NAME}" '"$INSTDIR\kvlo.exe" /S'
SectionEnd

Section "-Finish"
  ; A reinstall without the start at logon takes an earlier one away.
  ${IfNot} ${SectionIsSelected} ${SecLogon}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "un.$(SectionProgram)" UnSecProgram
  SectionIn RO
  ; Ending the program also removes its scheduled task: the program deletes
  ; the task it marked as its own when it ends. The runner removes one that
  ; a program which did not end in order left behind.
  Call un.EndRunningProgram
  nsExec::Exec '"$INSTDIR\kvlocli.exe" remove-tasks'
  Pop $0
  Delete "$INSTDIR\kvlo.exe"
  Delete "$INSTDIR\kvlocli.exe"
  Delete "$INSTDIR\kvlors.dll"
  Delete "$INSTDIR\de-DE\kvlors.dll"
  RMDir "$INSTDIR\de-DE"
  Delete "$INSTDIR\uninstall.exe"
  Delete "${SHORTCUT}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
  DeleteRegKey HKCU "${APP_PATHS_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.$(SectionData)" UnSecData
  Delete "$INSTDIR\instructions.config"
  Delete "$INSTDIR\history.event"
  Delete "$INSTDIR\!KVLO.log"
SectionEnd

Section "-un.Folder"
  ; Only an empty folder goes: the kept job and history stay in it.
  RMDir "$INSTDIR"
SectionEnd
