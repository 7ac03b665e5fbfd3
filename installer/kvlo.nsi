; The setup program kvlo-setup.exe (NSIS, Unicode). Built by CMake (target
; kvlo_setup) with makensis, which defines SOURCE_DIR, BUILD_DIR (where the
; program and its libraries were built), GENERATED (where version.nsh is) and
; OUTFILE. Its pages are in English or German, after the user's language.
;
; It installs for the machine and asks for administrator rights once: the
; program, the runner, the resource libraries and the uninstaller go into
; the 64-bit Program Files folder, whose files only administrators and the
; system may change. The job, the history and the log the program keeps
; beside itself are therefore written only by an elevated program, and
; nothing a user's unelevated process can write is ever run by it.
; Everything it registers is for all users under HKEY_LOCAL_MACHINE (App
; Paths, the entry in the list of installed programs) plus the Start-menu
; entry for all users. "Start at logon" (offered and on by default) registers
; a Task Scheduler task that starts kvlo.exe /S at the installing user's
; logon with the highest rights that user has, so every pass can make
; shadow copies without a prompt (the runner does it: kvlocli
; add-logon-task). /S installs silently; /D=<folder> (last on the command
; line) names another folder.
;
; A running program is asked to end first: the setup program broadcasts the
; window message "ZorvikKavlo.EndProgram" and waits until the program's
; single-instance mutex is gone. The program ends at once when idle, and
; after its running backup otherwise; it is never killed. When it ran, it is
; started again after the files were replaced (kvlocli start-program runs
; the logon task, as a logon would): always in a silent run, and in an
; interactive one unless the user unticks it on the last page.
;
; An earlier per-user install of the user who runs the setup
; (%LOCALAPPDATA%\Programs\Zorvik Kavlo, registered under HKEY_CURRENT_USER)
; is taken over: its job and history move beside the new program unless
; the new folder has its own already (then they stay where they are), and
; its program files, logon entry, Start-menu entry and registry entries go.
;
; The job file and the history are never replaced; the uninstaller keeps
; them unless the user ticks their removal.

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
; The program's single-instance mutex (src/app/SingleInstance.cpp): this
; name, "-" and the SID of the account the program runs as. Before the
; install was per machine, the name had no SID.
!define INSTANCE_MUTEX "Global\{6F0B5D7E-2C41-4B8A-9E53-1A7C0F2D9B61}"
; The end request (CKVLODlg::kEndRequestName).
!define END_REQUEST "ZorvikKavlo.EndProgram"
; How long to wait for the program, in half seconds, before asking the user
; again (30 s), and the most a silent run waits (10 minutes, a backup's end).
!define WAIT_ROUND 60
!define SILENT_ROUNDS 20

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT_NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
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

; 1 when a running program was ended for the install (it is started again).
Var ProgramWasRunning
; The SID of the account the setup runs as ("S-1-5-...").
Var AccountSid

!define MUI_ICON "${SOURCE_DIR}/resources/images/kvlo.ico"
!define MUI_UNICON "${SOURCE_DIR}/resources/images/kvlo.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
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
LangString NeedsAdministrator ${LANG_ENGLISH} "${PRODUCT_NAME} is installed for all users of this computer, which needs administrator rights."
LangString NeedsAdministrator ${LANG_GERMAN} "${PRODUCT_NAME} wird für alle Benutzer dieses Computers installiert; dazu sind Administratorrechte nötig."

; Everything goes to the 64-bit places for all users, and only an
; administrator can install or remove the program (exit code 740 otherwise,
; ERROR_ELEVATION_REQUIRED).
!macro MACHINE_INIT un
  SetShellVarContext all
  SetRegView 64
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "$(NeedsAdministrator)" /SD IDOK
    SetErrorLevel 740
    Quit
  ${EndIf}
  StrCpy $ProgramWasRunning 0
  Call ${un}ReadAccountSid
!macroend

; $AccountSid := the SID of the account this process runs as, or "" when it
; cannot be read.
!macro READ_ACCOUNT_SID un
Function ${un}ReadAccountSid
  StrCpy $AccountSid ""
  System::Call 'kernel32::GetCurrentProcess() p.r1'
  System::Call 'advapi32::OpenProcessToken(p r1, i 8, *p .r2) i.r0'  ; TOKEN_QUERY
  ${If} $0 = 0
    Return
  ${EndIf}
  System::Call 'advapi32::GetTokenInformation(p r2, i 1, p 0, i 0, *i .r3)'  ; TokenUser
  ${If} $3 > 0
    System::Alloc $3
    Pop $4
    System::Call 'advapi32::GetTokenInformation(p r2, i 1, p r4, i r3, *i .r3) i.r0'
    ${If} $0 <> 0
      System::Call '*$4(p .r5)'  ; TOKEN_USER.User.Sid
      System::Call 'advapi32::ConvertSidToStringSidW(p r5, *p .r6) i.r0'
      ${If} $0 <> 0
        System::Call '*$6(&w256 .r7)'
        StrCpy $AccountSid $7
        System::Call 'kernel32::LocalFree(p r6)'
      ${EndIf}
    ${EndIf}
    System::Free $4
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r2)'
FunctionEnd
!macroend
!insertmacro READ_ACCOUNT_SID ""
!insertmacro READ_ACCOUNT_SID "un."

; $0 := 1 when the program of this account (or the per-user program of
; before) holds its mutex, else 0.
!macro PROGRAM_RUNS un
Function ${un}ProgramRuns
  StrCpy $0 0
  ${If} $AccountSid != ""
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}-$AccountSid") p.r1'
    ${If} $1 P<> 0
      System::Call 'kernel32::CloseHandle(p r1)'
      StrCpy $0 1
      Return
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p.r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro PROGRAM_RUNS ""
!insertmacro PROGRAM_RUNS "un."

; Asks a running program to end and waits until it has; aborts (exit code
; 2) when it does not end and the user cancels, or a silent run has waited
; its longest. $ProgramWasRunning becomes 1 when there was one.
!macro END_RUNNING_PROGRAM un
Function ${un}EndRunningProgram
  StrCpy $R0 0  ; half seconds waited this round
  StrCpy $R1 0  ; rounds
  System::Call 'user32::RegisterWindowMessageW(w "${END_REQUEST}") i.R2'
  ${Do}
    Call ${un}ProgramRuns
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    StrCpy $ProgramWasRunning 1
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
  ${If} $ProgramWasRunning = 1
    ; The mutex goes with the program's last handle, just before the
    ; process ends: give it a moment to let go of its files.
    Sleep 1000
  ${EndIf}
FunctionEnd
!macroend
!insertmacro END_RUNNING_PROGRAM ""
!insertmacro END_RUNNING_PROGRAM "un."

Function .onInit
  !insertmacro MACHINE_INIT ""
FunctionEnd

Function un.onInit
  !insertmacro MACHINE_INIT "un."
FunctionEnd

; The program again, as the logon task starts it (the runner falls back to
; starting it itself where the scheduler cannot run the task).
Function StartProgram
  nsExec::Exec '"$INSTDIR\kvlocli.exe" start-program'
  Pop $0
FunctionEnd

; Takes over the per-user install of the user who runs the setup: the job
; and the history move here (when this folder has none of its own), the
; per-user program and its entries go. Runs after the per-user program
; ended (EndRunningProgram waits for it too).
Function TakeOverPerUserInstall
  ReadRegStr $R3 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R3 == ""
  ${OrIf} $R3 == $INSTDIR
    Return
  ${EndIf}
  CreateDirectory "$INSTDIR"
  ${If} ${FileExists} "$R3\kvlo.exe"
    ${ForEach} $R4 1 3 + 1
      ${Select} $R4
        ${Case} 1
          StrCpy $R5 "instructions.config"
        ${Case} 2
          StrCpy $R5 "history.event"
        ${Case} 3
          StrCpy $R5 "!KVLO.log"
      ${EndSelect}
      ${If} ${FileExists} "$R3\$R5"
      ${AndIfNot} ${FileExists} "$INSTDIR\$R5"
        ClearErrors
        CopyFiles /SILENT "$R3\$R5" "$INSTDIR"
        ${IfNot} ${Errors}
        ${AndIf} ${FileExists} "$INSTDIR\$R5"
          Delete "$R3\$R5"
        ${EndIf}
      ${EndIf}
    ${Next}
    Delete "$R3\kvlo.exe"
    Delete "$R3\kvlocli.exe"
    Delete "$R3\kvlors.dll"
    Delete "$R3\de-DE\kvlors.dll"
    RMDir "$R3\de-DE"
    Delete "$R3\uninstall.exe"
    ; Only an empty folder goes: a job or history not taken over stays.
    RMDir "$R3"
  ${EndIf}
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
  DeleteRegKey HKCU "${APP_PATHS_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  SetShellVarContext current
  Delete "${SHORTCUT}"
  SetShellVarContext all
FunctionEnd

Section "$(SectionProgram)" SecProgram
  SectionIn RO
  Call EndRunningProgram
  Call TakeOverPerUserInstall
  SetOutPath "$INSTDIR"
  ; The program files only: the job (instructions.config), the history
  ; (history.event) and the log beside them stay.
  File "${BUILD_DIR}/kvlo.exe"
  File "${BUILD_DIR}/kvlocli.exe"
  File "${BUILD_DIR}/kvlors.dll"
  SetOutPath "$INSTDIR\de-DE"
  File "/oname=kvlors.dll" "${BUILD_DIR}/de-DE/kvlors.dll"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${APP_PATHS_KEY}" "" "$INSTDIR\kvlo.exe"
  WriteRegStr HKLM "${APP_PATHS_KEY}" "Path" "$INSTDIR"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\kvlo.exe" "" "$INSTDIR\kvlo.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kvlo.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "$(SectionLogon)" SecLogon
  nsExec::Exec '"$INSTDIR\kvlocli.exe" add-logon-task'
  Pop $0
SectionEnd

Section "-Finish"
  ; A reinstall without the start at logon takes an earlier task away (the
  ; program's timed task went when the program ended; it makes it again).
  ${IfNot} ${SectionIsSelected} ${SecLogon}
    nsExec::Exec '"$INSTDIR\kvlocli.exe" remove-tasks'
    Pop $0
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  ; A silent update starts the program it ended; an interactive run offers
  ; it on the last page (ticked).
  ${If} ${Silent}
  ${AndIf} $ProgramWasRunning = 1
    Call StartProgram
  ${EndIf}
SectionEnd

Section "un.$(SectionProgram)" UnSecProgram
  SectionIn RO
  ; Ending the program also removes its timed task: the program deletes the
  ; task it marked as its own when it ends. The runner removes the logon
  ; task and a timed task that a program which did not end in order left.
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
  DeleteRegKey HKLM "${APP_PATHS_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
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
