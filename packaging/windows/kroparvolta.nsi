; Installer of KroParvolta for Windows 10 and later (x64), made by makensis (Debian's nsis)
; from the files packaging/windows/CMakeLists.txt stages; see the kp_installer target.
;   makensis -DVERSION=1.0.0.0 -DSTAGE=<staged files> -DOUTFILE=<Setup.exe> kroparvolta.nsi
;
; Installs for every user into Program Files\KroParvolta. The data (Config.ini, the WhatsApp
; session, the journals, the databases) live in each user's %LOCALAPPDATA%\KroParvolta,
; which the installer never touches: an upgrade keeps them. The uninstaller removes them
; only when asked (silent: /REMOVERDADOS).
;
; Optionally (the "Serviço do Windows" component; silent: /SERVICO) the program runs as a
; Windows service for the installing user's folder, through the program's own
; --instalar-servico; an upgrade stops that service first and installs it again, the
; uninstaller removes it first.
;
; Silent: KroParvolta-Setup-<version>.exe /S [/SERVICO] [/D=C:\Outra\Pasta]
;         Desinstalar.exe /S [/REMOVERDADOS]

; PE32+: the 32-bit stubs need a 32-bit Windows layer (WoW64, or wine32 under Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | STAGE | OUTFILE
  !error "makensis -DVERSION=... -DSTAGE=... -DOUTFILE=..."
!endif

!define PRODUCT "KroParvolta"
!define PUBLISHER "Kroventaria"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KroParvolta"
!define DIR_KEY "Software\KroParvolta"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "Sections.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${DIR_KEY}" "InstallDir"
RequestExecutionLevel admin
; A file that cannot be replaced (the program still running) stops the installation
; instead of leaving an older file beside newer ones.
AllowSkipFiles off
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1046 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1046 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\kroparvolta.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir o ${PRODUCT}"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENCA.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "O ${PRODUCT} precisa do Windows de 64 bits." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  Call ServiceOption
FunctionEnd

Var ServiceWas

Section "KroParvolta" SecMain
  SectionIn RO
  ; An upgrade: this user's service runs the old program, whose files could not be
  ; replaced; it is stopped and removed here and installed again after the files.
  StrCpy $ServiceWas "0"
  ${If} ${FileExists} "$INSTDIR\kroparvolta-service.exe"
    SetShellVarContext current
    nsExec::ExecToLog '"$INSTDIR\kroparvolta-service.exe" --remover-servico --dir "$LOCALAPPDATA\${PRODUCT}"'
    Pop $0
    SetShellVarContext all
    ${If} $0 == "0"
      StrCpy $ServiceWas "1"
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}\kroparvolta.exe"
  File "${STAGE}\kroparvolta-service.exe"
  ; The WEB engine's data files: read beside the executables.
  File "${STAGE}\bridge.js"
  File "${STAGE}\wppconnect-wa.js"
  File "${STAGE}\wppconnect-wa.js.LICENSE.txt"
  File "${STAGE}\LICENCA.txt"
  SetOutPath "$INSTDIR\licencas"
  File "${STAGE}\licencas\*.txt"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\Desinstalar.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\kroparvolta.exe" "" \
    "$INSTDIR\kroparvolta.exe" 0 SW_SHOWNORMAL "" "Envio de mensagens pelo WhatsApp"

  ; Apps & features.
  WriteRegStr HKLM "${DIR_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\kroparvolta.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Desinstalar.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Desinstalar.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Serviço do Windows (envia sem janela, inicia com o Windows)" SecService
  ; Done by the next section, which also puts back the service an upgrade took down.
SectionEnd

Section "-ServiceInstall"
  ${If} ${SectionIsSelected} ${SecService}
  ${OrIf} $ServiceWas == "1"
    SetShellVarContext current
    CreateDirectory "$LOCALAPPDATA\${PRODUCT}"
    nsExec::ExecToLog '"$INSTDIR\kroparvolta-service.exe" --instalar-servico --dir "$LOCALAPPDATA\${PRODUCT}"'
    Pop $0
    SetShellVarContext all
    ${If} $0 != "0"
      MessageBox MB_ICONEXCLAMATION "O serviço do Windows não pôde ser instalado (código $0). \
Veja os detalhes da instalação, ou instale-o depois com:$\r$\n\
kroparvolta-service --instalar-servico" /SD IDOK
    ${EndIf}
  ${EndIf}
SectionEnd

; /SERVICO on the command line chooses the service (silent installs).
Function ServiceOption
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SERVICO" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecService} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  ; The service first: it runs the program about to be deleted.
  SetShellVarContext current
  nsExec::ExecToLog '"$INSTDIR\kroparvolta-service.exe" --remover-servico --dir "$LOCALAPPDATA\${PRODUCT}"'
  Pop $0
  SetShellVarContext all
  ; Only what the installer put there: a folder the user chose may hold other things.
  Delete "$INSTDIR\kroparvolta.exe"
  Delete "$INSTDIR\kroparvolta-service.exe"
  Delete "$INSTDIR\bridge.js"
  Delete "$INSTDIR\wppconnect-wa.js"
  Delete "$INSTDIR\wppconnect-wa.js.LICENSE.txt"
  Delete "$INSTDIR\LICENCA.txt"
  Delete "$INSTDIR\licencas\*.txt"
  RMDir "$INSTDIR\licencas"
  Delete "$INSTDIR\Desinstalar.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINST_KEY}"
  DeleteRegKey HKLM "${DIR_KEY}"

  ; The data of the user who uninstalls: only when asked. Silent: only with /REMOVERDADOS.
  SetShellVarContext current
  ${If} ${FileExists} "$LOCALAPPDATA\${PRODUCT}\*.*"
    StrCpy $0 "0"
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/REMOVERDADOS" $2
    ${IfNot} ${Errors}
      StrCpy $0 "1"
    ${ElseIfNot} ${Silent}
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Remover também os dados do ${PRODUCT} em $LOCALAPPDATA\${PRODUCT}?$\r$\n$\r$\n\
Config.ini, a sessão do WhatsApp e os diários de envio serão apagados. \
Para reinstalar mantendo a configuração, responda Não." /SD IDNO IDNO +2
      StrCpy $0 "1"
    ${EndIf}
    ${If} $0 == "1"
      RMDir /r "$LOCALAPPDATA\${PRODUCT}"
    ${EndIf}
  ${EndIf}
SectionEnd
