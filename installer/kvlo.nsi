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
; The program's folder is made with a descriptor of its own (FOLDER_SECURITY:
; administrators and the system change it, users read and run it, nothing
; inherited), since a folder given with /D= outside Program Files usually
; lets every user change what is in it, and the logon task runs kvlo.exe
; from there elevated. An existing folder is used only when its owner and
; DACL read back as those of a folder made with that descriptor; the default
; folder in Program Files (whose contents only administrators can change) is
; given it; any other is refused (exit code 5).
;
; A running program is asked to end first: the setup program makes the end
; mark (an event only an elevated process can own, END_MARK), broadcasts the
; window message "ZorvikKavlo.EndProgram" and waits until the program's
; single-instance mutex is gone. The program ends at once when idle, and
; after its running backup otherwise; it is never killed. When it ran, it is
; started again after the files were replaced, only through the logon task
; (kvlocli start-program), so it runs as the user it is installed for: never
; with the setup program's own token, which may be an administrator's typed
; in over a standard user's shoulder, or the system's. Without a logon task
; (or where the scheduler cannot run it) it is not started, and the last
; page says so. Always in a silent run, and in an interactive one unless the
; user unticks it on the last page.
;
; An earlier per-user install of the user who runs the setup
; (%LOCALAPPDATA%\Programs\Zorvik Kavlo, registered under HKEY_CURRENT_USER)
; is taken over: its job comes along with its commands held until an
; administrator saves the job in the program's window, its history stays
; in the old folder (no record of it may silence the overdue warning) (both
; kvlocli take-over), and its program files, logon entry, Start-menu entry
; and registry entries go.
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
; The end request (CKVLODlg::kEndRequestName) and the mark that makes the
; program obey it (CKVLODlg::kEndRequestMark), owned by the administrators.
!define END_REQUEST "ZorvikKavlo.EndProgram"
!define END_MARK "Global\ZorvikKavlo.EndRequest"
!define END_MARK_SECURITY "O:BAD:(A;;GA;;;SY)(A;;GA;;;BA)"
; The program folder's descriptor (owner and DACL).
!define FOLDER_SECURITY "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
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
!define MUI_FINISHPAGE_RUN_TEXT "$(FinishRun)"
!define MUI_FINISHPAGE_TEXT "$(FinishText)"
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
LangString FolderNotSafe ${LANG_ENGLISH} "$INSTDIR already exists and users other than administrators may change it. The program runs with administrator rights and must not be installed there: choose a new folder."
LangString FolderNotSafe ${LANG_GERMAN} "$INSTDIR existiert schon, und nicht nur Administratoren dürfen ihn ändern. Das Programm läuft mit Administratorrechten und darf dort nicht installiert werden: Wählen Sie einen neuen Ordner."
LangString FinishRun ${LANG_ENGLISH} "Start ${PRODUCT_NAME} now through its logon task"
LangString FinishRun ${LANG_GERMAN} "${PRODUCT_NAME} jetzt über seine Anmeldeaufgabe starten"
LangString FinishText ${LANG_ENGLISH} "${PRODUCT_NAME} is installed. It is started only through its logon task, as the user it is installed for. Without $\"Start at logon$\" it is not started now: start it from the Start menu."
LangString FinishText ${LANG_GERMAN} "${PRODUCT_NAME} ist installiert. Es wird nur über seine Anmeldeaufgabe gestartet, als der Benutzer, für den es installiert ist. Ohne $\"Bei der Anmeldung starten$\" wird es jetzt nicht gestartet: Starten Sie es über das Startmenü."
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
; before) holds its mutex, else 0. A mutex of the name whose owner is not
; this account was made by someone else to hold updates and the uninstall
; off: it is not the program.
!macro PROGRAM_RUNS un
Function ${un}MutexIsOurs
  ; $1: the opened mutex; $2 := 1 when its owner is $AccountSid.
  StrCpy $2 0
  ; SE_KERNEL_OBJECT 6, OWNER_SECURITY_INFORMATION 1
  System::Call 'advapi32::GetSecurityInfo(p r1, i 6, i 1, *p .r3, p 0, p 0, p 0, *p .r4) i.r5'
  ${If} $5 = 0
    System::Call 'advapi32::ConvertSidToStringSidW(p r3, *p .r6) i.r5'
    ${If} $5 <> 0
      System::Call '*$6(&w256 .r7)'
      System::Call 'kernel32::LocalFree(p r6)'
      ${If} $7 == $AccountSid
        StrCpy $2 1
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r4)'
  ${EndIf}
FunctionEnd

Function ${un}ProgramRuns
  StrCpy $0 0
  ${If} $AccountSid == ""
    Return
  ${EndIf}
  ; SYNCHRONIZE | READ_CONTROL
  System::Call 'kernel32::OpenMutexW(i 0x00120000, i 0, w "${INSTANCE_MUTEX}-$AccountSid") p.r1'
  ${If} $1 P= 0
    System::Call 'kernel32::OpenMutexW(i 0x00120000, i 0, w "${INSTANCE_MUTEX}") p.r1'
  ${EndIf}
  ${If} $1 P<> 0
    Call ${un}MutexIsOurs
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 $2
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
  ; The mark, held until the program has ended (closing it takes it away).
  StrCpy $R5 0
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${END_MARK_SECURITY}", i 1, *p .R3, p 0) i.r0'
  ${If} $0 <> 0
    System::Call '*(i 24, i 0, p R3, i 0, i 0) p.R4'  ; SECURITY_ATTRIBUTES
    System::Call 'kernel32::CreateEventW(p R4, i 1, i 0, w "${END_MARK}") p.R5'
    System::Free $R4
    System::Call 'kernel32::LocalFree(p R3)'
  ${EndIf}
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
  ${If} $R5 P<> 0
    System::Call 'kernel32::CloseHandle(p R5)'
  ${EndIf}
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

; $R6 := the owner and DACL of the folder $R9 as SDDL ("" when unreadable).
Function ReadFolderSecurity
  StrCpy $R6 ""
  ; SE_FILE_OBJECT 1, OWNER_ 1 | DACL_SECURITY_INFORMATION 4
  System::Call 'advapi32::GetNamedSecurityInfoW(w R9, i 1, i 5, p 0, p 0, p 0, p 0, *p .R7) i.r0'
  ${If} $0 = 0
    System::Call 'advapi32::ConvertSecurityDescriptorToStringSecurityDescriptorW(p R7, i 1, i 5, *p .R8, p 0) i.r1'
    ${If} $1 <> 0
      System::Call '*$R8(&w1024 .R6)'
      System::Call 'kernel32::LocalFree(p R8)'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p R7)'
  ${EndIf}
FunctionEnd

; Makes the folder $R9 with FOLDER_SECURITY; $1 := not 0 when made.
Function MakeProtectedFolder
  StrCpy $1 0
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${FOLDER_SECURITY}", i 1, *p .R7, p 0) i.r0'
  ${If} $0 <> 0
    System::Call '*(i 24, i 0, p R7, i 0, i 0) p.R8'  ; SECURITY_ATTRIBUTES
    System::Call 'kernel32::CreateDirectoryW(w R9, p R8) i.r1'
    System::Free $R8
    System::Call 'kernel32::LocalFree(p R7)'
  ${EndIf}
FunctionEnd

; Makes the program's folder with FOLDER_SECURITY, or checks an existing
; one: its owner and DACL must read back as those of a folder made with
; FOLDER_SECURITY now (a probe folder beside it, made and removed again).
; Quits with exit code 5 for a folder others may change.
Function ProtectProgramFolder
  ${GetParent} "$INSTDIR" $R6
  CreateDirectory "$R6"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $R9 "$INSTDIR"
    Call MakeProtectedFolder
    ${If} $1 <> 0
      Return
    ${EndIf}
  ${EndIf}
  StrCpy $R9 "$INSTDIR.probe"
  RMDir "$R9"
  Call MakeProtectedFolder
  Call ReadFolderSecurity
  StrCpy $R5 $R6
  RMDir "$R9"
  StrCpy $R9 "$INSTDIR"
  Call ReadFolderSecurity
  ${If} $R5 != ""
  ${AndIf} $R6 == $R5
    Return
  ${EndIf}
  ${If} $INSTDIR == "$PROGRAMFILES64\${PRODUCT_NAME}"
    ; The default folder of an earlier build: inside Program Files only
    ; administrators could change it. It gets the descriptor.
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${FOLDER_SECURITY}", i 1, *p .R7, p 0) i.r0'
    ${If} $0 <> 0
      ; OWNER_ 1 | DACL_SECURITY_INFORMATION 4
      System::Call 'advapi32::SetFileSecurityW(w "$INSTDIR", i 5, p R7) i.r1'
      System::Call 'kernel32::LocalFree(p R7)'
      ${If} $1 <> 0
        Return
      ${EndIf}
    ${EndIf}
  ${EndIf}
  MessageBox MB_ICONSTOP "$(FolderNotSafe)" /SD IDOK
  SetErrorLevel 5
  Quit
FunctionEnd

; Takes over the per-user install of the user who runs the setup: the
; runner takes its job over (commands held; the history stays), and the
; per-user program and its entries go. Runs after the per-user program
; ended (EndRunningProgram waits for it too) and this program's files are
; in place.
Function TakeOverPerUserInstall
  ReadRegStr $R3 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R3 == ""
  ${OrIf} $R3 == $INSTDIR
    Return
  ${EndIf}
  ; The runner finds the per-user folder itself, from the machine's profile
  ; list: never from the user's own keys.
  nsExec::Exec '"$INSTDIR\kvlocli.exe" take-over'
  Pop $0
  ${If} ${FileExists} "$R3\kvlo.exe"
    Delete "$R3\kvlo.exe"
    Delete "$R3\kvlocli.exe"
    Delete "$R3\kvlors.dll"
    Delete "$R3\de-DE\kvlors.dll"
    RMDir "$R3\de-DE"
    Delete "$R3\uninstall.exe"
    ; Only an empty folder goes: the history and a job not taken over stay.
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
  ; A folder that cannot be the program's is refused before anything changes.
  Call ProtectProgramFolder
  Call EndRunningProgram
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
  Call TakeOverPerUserInstall
SectionEnd

Section "$(SectionLogon)" SecLogon
  ; An existing task keeps the account it runs for (the runner reads it).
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
  ; The folder the job's commands run in, when they left nothing there.
  Delete "$INSTDIR\commands\kvlolo.bat"
  Delete "$INSTDIR\commands\kvlohi.bat"
  RMDir "$INSTDIR\commands"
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
