#!/usr/bin/env bash
# End to end of the Windows build under Wine, as a Windows user meets it: in a throwaway
# WINEPREFIX on a virtual display, the installer runs silently; the installed service sends,
# in SANDBOX mode, a row of a SQLite INTEGRACAO (marked STATUS 1) and a message file of the
# drop folder written in Windows-1252 (then deleted), with the accents intact in
# sandbox/enviadas.jsonl; the installed window starts on %LOCALAPPDATA%\KroParvolta, is seen
# on the display with a notification icon (Wine's system tray) and its dialog, connects (the
# sandbox scans its QR code), saves its own picture (checked: the QR area's picture box and
# the console) and ends by itself with exit code 0; an upgrade (the installer again) keeps
# the data; the uninstaller removes the program's folder and its Apps & features entry,
# keeps the data unless /REMOVERDADOS is given; the installed service logs in and sends on the
# WEB engine through the tests' stand-in browser. Any failure ends it non-zero.
# Prints "e2e-wine:" figures: installer and .exe sizes, Wine's first boot, the service's
# cold start to its first cycle.
# Usage: tests/windows/e2e-wine.sh [BUILD]   (default build-win; scripts/build-windows first)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build-win}
say() { echo "e2e-wine: $*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

# One display for the whole run: the uninstaller outlives the command that starts it.
if [[ -z ${KP_E2E_UNDER_XVFB:-} ]]; then
  exec env KP_E2E_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1366x768x24" "$0" "$@"
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
setup=$(realpath "$BUILD/KroParvolta-Setup-$version.exe")
[[ -f $setup ]] || fail "no installer $setup (scripts/build-windows)"
command -v sqlite3 >/dev/null || fail "sqlite3 is missing (scripts/install-deps)"

work=$(mktemp -d)
# No Mono or Gecko prompts; a crash ends the program at once instead of waiting in winedbg.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
cleanup() {
  local rc=$?
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
now_ms() { date +%s%3N; }
# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
wait_for() {
  local limit=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < limit)) || return 1
    sleep 0.2
  done
}

t=$(now_ms)
wineboot --init >/dev/null 2>&1 || fail "wineboot --init"
wineserver -w
boot_ms=$(($(now_ms) - t))
drive_c=$WINEPREFIX/drive_c
local_appdata=$drive_c/users/$(id -un)/AppData/Local
[[ -d $local_appdata ]] || fail "no $local_appdata in the prefix"

# ---- install ----
t=$(now_ms)
wine "$setup" /S || fail "the installer ended with $?"
install_ms=$(($(now_ms) - t))
prog="$drive_c/Program Files/KroParvolta"
for f in kroparvolta.exe kroparvolta-service.exe bridge.js wppconnect-wa.js \
  wppconnect-wa.js.LICENSE.txt LICENCA.txt licencas/qt6-base.txt Desinstalar.exe; do
  [[ -f $prog/$f ]] || fail "not installed: $f"
done
# bridge.js is its parts joined in the order of their names (src/whatsapp/WebData.cmake).
cmp -s "$prog/bridge.js" <(cat src/whatsapp/bridge/*.js) || fail "bridge.js differs from the source"
[[ -f "$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/KroParvolta.lnk" ]] ||
  fail "no Start-menu entry"
uninst_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KroParvolta'
wine reg query "$uninst_key" /v UninstallString >"$work/reg" 2>&1 ||
  fail "no Apps & features entry: $(cat "$work/reg")"
grep -q 'Desinstalar.exe' "$work/reg" || fail "UninstallString: $(cat "$work/reg")"

[[ $(wine "C:\\Program Files\\KroParvolta\\kroparvolta-service.exe" --version | tr -d '\r') == \
  "kroparvolta-service $version" ]] || fail "kroparvolta-service --version"

# ---- the service on SQLite, SANDBOX ----
app="$drive_c/kp teste"
app_win='C:\kp teste'
mkdir -p "$app"
write_config() {  # $1: the [Banco] lines
  printf '[Banco]\r\n%s\r\n[Config]\r\nMinDelaySec=0\r\nMaxDelaySec=0\r\n[WhatsApp]\r\nModo=SANDBOX\r\n' \
    "$1" >"$app/Config.ini"
}
service() {  # runs the installed service on the folder; its console into $work/$1.log
  wine "C:\\Program Files\\KroParvolta\\kroparvolta-service.exe" --dir "$app_win" "${@:2}" \
    >"$work/$1.log" 2>&1
}
write_config "DriverID=SQLITE"$'\r\n'"Database=$app_win\\integracao.db"
: >"$app/integracao.db"  # --criar-tabela makes the table, not the database file
service criar --criar-tabela || fail "--criar-tabela: $(cat "$work/criar.log")"
row_text='Olá, Conceição! Seu pedido nº 42 saiu às 14h — obrigado, João.'
sqlite3 "$app/integracao.db" \
  "INSERT INTO INTEGRACAO (DESTINO, TEXTO) VALUES ('11 95555-4444', '$row_text');"

# run_until NAME PATTERN: the service runs until its console shows PATTERN, then gets Ctrl+C
# (SIGINT, which Wine hands to the console's control handler) and must end with 0.
run_until() {
  local name=$1 pattern=$2 pid rc=0
  t=$(now_ms)
  # Started here, not in a function's subshell: $! is then Wine's process of the program.
  command wine "C:\\Program Files\\KroParvolta\\kroparvolta-service.exe" --dir "$app_win" \
    >"$work/$name.log" 2>&1 &
  pid=$!
  if ! wait_for 120 grep -q "$pattern" "$work/$name.log"; then
    kill -KILL "$pid" 2>/dev/null || true
    cat "$work/$name.log" >&2
    fail "$name: the service never showed \"$pattern\""
  fi
  first_ms=$(($(now_ms) - t))
  kill -INT "$pid"
  if ! wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"; then
    kill -KILL "$pid" 2>/dev/null || true
    cat "$work/$name.log" >&2
    fail "$name: the service did not end within 30 s of Ctrl+C"
  fi
  wait "$pid" || rc=$?
  [[ $rc -eq 0 ]] || { cat "$work/$name.log" >&2; fail "$name: the service ended with $rc"; }
  grep -q "Sistema iniciado (KroParvolta $version)" "$work/$name.log" ||
    fail "$name: no start line naming the version"
}
run_until tabela "Mensagem enviada → 11 95555-4444"
cold_ms=$first_ms
[[ $(sqlite3 "$app/integracao.db" "SELECT STATUS FROM INTEGRACAO WHERE ID = 1") == 1 ]] ||
  fail "the row was not marked as sent (STATUS 1)"

# ---- the drop folder: a message file of a Windows program (Windows-1252, CRLF) ----
mkdir -p "$app/entrada"
file_text='Atenção: reunião às 9h30 na sala de reuniões, café e pão de queijo.'
printf '[ENVIO]\r\nDESTINO=11 95555-4444\r\nTEXTO=%s\r\nARQUIVO=\r\n' "$file_text" |
  iconv -f UTF-8 -t WINDOWS-1252 >"$app/entrada/aviso.ini"
touch -d '-1 minute' "$app/entrada/aviso.ini"  # not a file still being written
write_config "DriverID=INI"$'\r\n'"Database=$app_win\\entrada"
run_until pasta "INI enviado → 11 95555-4444 (aviso.ini)"
[[ ! -e $app/entrada/aviso.ini ]] || fail "the message file was not deleted after sending"

# Both texts, byte for byte in UTF-8, in the sandbox's record of what went out.
sent=$app/sandbox/enviadas.jsonl
[[ -f $sent ]] || fail "no sandbox/enviadas.jsonl"
[[ $(wc -l <"$sent") -eq 2 ]] || fail "sandbox/enviadas.jsonl holds $(wc -l <"$sent") sends, not 2"
python3 - "$sent" "$row_text" "$file_text" <<'PY' || fail "accents not intact in enviadas.jsonl: $(cat "$sent")"
import json, sys
data = open(sys.argv[1], "rb").read()
for text in sys.argv[2:]:
    if text.encode("utf-8") not in data:
        sys.exit(f"missing, as UTF-8 bytes: {text}")
for line in data.splitlines():
    json.loads(line)
PY

# ---- the Windows service: installed by the program, started, stopped with a message in hand ----
# Wine ends its system processes (services.exe and the services it runs) a few seconds after
# the last ordinary program: a waiting cmd keeps the session up meanwhile.
# It reads a pipe this script holds open until it ends.
mkfifo "$work/session"
wine cmd /c "set /p x=" <"$work/session" >/dev/null 2>&1 &
exec {session_fd}>"$work/session"
svc_exe='C:\Program Files\KroParvolta\kroparvolta-service.exe'
write_config "DriverID=SQLITE"$'\r\n'"Database=$app_win\\integracao.db"
printf '[Servico]\r\nHttpPorta=18473\r\n' >>"$app/Config.ini"
# With an attachment: after the send the service waits 3 s before it deletes the staged copy
# and marks the row, the window in which the stop arrives.
sqlite3 "$app/integracao.db" "INSERT INTO INTEGRACAO (DESTINO, TEXTO, ARQUIVO, NOME_ARQUIVO) \
VALUES ('11 95555-3333', 'nota em anexo', X'255044462D312E340A', 'nota.pdf');"
wine "$svc_exe" --instalar-servico --dir "$app_win" >"$work/instalar.log" 2>&1 ||
  fail "--instalar-servico: $(cat "$work/instalar.log")"
svc=$(sed -n 's/^Serviço \(KroParvolta-[A-Za-z0-9_-]*\) iniciado\.\r\{0,1\}$/\1/p' "$work/instalar.log")
[[ -n $svc ]] || fail "--instalar-servico did not say it started the service: $(cat "$work/instalar.log")"
sc_state() { wine sc query "$svc" 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9] *//p'; }
[[ $(sc_state) == RUNNING ]] || fail "$svc is not running: $(wine sc query "$svc" 2>&1)"
wine "$svc_exe" --instalar-servico --dir "$app_win" >"$work/instalar2.log" 2>&1 &&
  fail "a second --instalar-servico succeeded"
grep -q "já está instalado" "$work/instalar2.log" || fail "second install: $(cat "$work/instalar2.log")"
svc_log() { cat "$app"/logs/kroparvolta-*.log 2>/dev/null; }
wait_for 120 bash -c "cat \"$app\"/logs/kroparvolta-*.log 2>/dev/null | grep -q 'Mensagem enviada → 11 95555-3333'" ||
  fail "the service never sent the row: $(svc_log)"
# The row is sent, its mark still to come: the control manager's stop now.
wine sc stop "$svc" >/dev/null 2>&1 || fail "sc stop $svc"
wait_for 60 bash -c "[[ \$(wine sc query '$svc' 2>/dev/null | tr -d '\r' | grep -c 'STATE.*STOPPED') == 1 ]]" ||
  fail "$svc did not stop: $(wine sc query "$svc" 2>&1)"
wine sc query "$svc" | tr -d '\r' | grep -Eq 'WIN32_EXIT_CODE *: *0 ' || fail "$svc ended with an error: $(wine sc query "$svc")"
svc_log | grep -q "Encerrando aplicação..." || fail "no ordered stop in the log: $(svc_log)"
# The stop came inside the 3 s between the send and the mark (stamps to the second: at most
# 2 apart), so the mark below is the ordered stop's doing.
svc_log | python3 -c '
import re, sys
t = lambda l: sum(int(x) * m for x, m in zip(re.match(r"\[(\d+):(\d+):(\d+)\]", l).groups(), (3600, 60, 1)))
lines = sys.stdin.read().splitlines()
sent = [t(l) for l in lines if "Mensagem enviada → 11 95555-3333" in l][-1]
stop = [t(l) for l in lines if "Encerrando aplicação..." in l][0]
sys.exit(0 if 0 <= stop - sent <= 2 else f"stop {stop - sent} s after the send")' ||
  fail "the stop did not come while the message was in hand"
[[ $(sqlite3 "$app/integracao.db" "SELECT STATUS FROM INTEGRACAO WHERE DESTINO = '11 95555-3333'") == 1 ]] ||
  fail "the message in hand was not marked as sent when the service stopped: $(svc_log)"
[[ $(grep -c '"nota.pdf"\|nota em anexo' "$app/sandbox/enviadas.jsonl") -eq 1 ]] ||
  fail "the row went out $(grep -c 'nota em anexo' "$app/sandbox/enviadas.jsonl") times"
# Started again by the control manager: the endpoint answers as on Linux.
wine sc start "$svc" >/dev/null 2>&1 || fail "sc start $svc"
wait_for 60 bash -c "curl -sf -m 2 http://127.0.0.1:18473/health | grep -q '\"saudavel\"'" ||
  fail "/health of the service never answered: $(svc_log | tail -5)"
wine "$svc_exe" --remover-servico --dir "$app_win" >"$work/remover.log" 2>&1 ||
  fail "--remover-servico: $(cat "$work/remover.log")"
grep -q "parado e removido" "$work/remover.log" || fail "--remover-servico said: $(cat "$work/remover.log")"
wine sc query "$svc" >/dev/null 2>&1 && fail "$svc is still installed"
wine "$svc_exe" --remover-servico --dir "$app_win" >"$work/remover2.log" 2>&1 &&
  fail "removing a service that is not there succeeded"
grep -q "Não há serviço instalado" "$work/remover2.log" || fail "second removal: $(cat "$work/remover2.log")"
# The daily log: UTF-8, the console's lines; the running console had none of it.
svc_log | grep -q "Sistema iniciado (KroParvolta $version)" || fail "no start line in the daily log"
python3 -c 'import glob, sys; [open(f, encoding="utf-8").read() for f in glob.glob(sys.argv[1] + "/logs/*.log")]' \
  "$app" || fail "the daily log is not UTF-8"

# ---- the installed service on the WEB engine: a stand-in browser found as Edge ----
# No Windows Chromium runs here: the tests' stand-in (tests/windows/StandinBrowser.cpp)
# speaks DevTools on the pipe the service hands it; the installed bridge.js and wa-js (its
# hash checked) go through that pipe. It shows a QR code, is "scanned" by a file, and the
# row leaves; Ctrl+C closes the browser as a browser is closed (Browser.close).
standin=$BUILD/tests/windows/kp_standin_browser.exe
web_done=""
if [[ -f $standin ]]; then
  web="$drive_c/kp web"
  mkdir -p "$web/navegador"
  cp "$standin" "$web/navegador/msedge.exe"
  printf '[Banco]\r\nDriverID=SQLITE\r\nDatabase=C:\\kp web\\integracao.db\r\n[Config]\r\nMinDelaySec=0\r\nMaxDelaySec=0\r\n[WhatsApp]\r\nModo=WEB\r\nNavegador=C:\\kp web\\navegador\\msedge.exe\r\n' \
    >"$web/Config.ini"
  : >"$web/integracao.db"
  wine "C:\\Program Files\\KroParvolta\\kroparvolta-service.exe" --dir 'C:\kp web' --criar-tabela \
    >"$work/web-criar.log" 2>&1 || fail "WEB --criar-tabela: $(cat "$work/web-criar.log")"
  sqlite3 "$web/integracao.db" "INSERT INTO INTEGRACAO (DESTINO, TEXTO) VALUES ('11 95555-4444', '$row_text');"
  command wine "C:\\Program Files\\KroParvolta\\kroparvolta-service.exe" --dir 'C:\kp web' \
    >"$work/web.log" 2>&1 &
  pid=$!
  session="$web/WhatsAppSession"
  wait_for 60 grep -q "Status do WhatsApp: Conectado" "$work/web.log" ||
    { kill -KILL "$pid" 2>/dev/null; cat "$work/web.log" >&2; fail "WEB: no QR code from the browser"; }
  : >"$session/standin-escanear"
  wait_for 60 grep -q "Mensagem enviada → 11 95555-4444" "$work/web.log" ||
    { kill -KILL "$pid" 2>/dev/null; cat "$work/web.log" >&2; fail "WEB: the row was not sent"; }
  kill -INT "$pid"
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" ||
    { kill -KILL "$pid" 2>/dev/null; fail "WEB: the service did not end within 30 s of Ctrl+C"; }
  wait "$pid" || fail "WEB: the service ended with $?"
  [[ $(sqlite3 "$web/integracao.db" "SELECT STATUS FROM INTEGRACAO WHERE ID = 1") == 1 ]] ||
    fail "WEB: the row was not marked as sent"
  grep -qF "$row_text" "$session/standin-enviadas.jsonl" || fail "WEB: the browser got another text"
  [[ -f $session/standin-fim.txt ]] || fail "WEB: the browser was not closed by the service"
  grep -q '"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"window.WPPConfig' \
    "$session/standin-chamadas.jsonl" || fail "WEB: wa-js was not injected"
  web_done=" on the WEB engine (the stand-in browser) it logged in, sent a row and closed the browser;"
elif [[ -n ${CI:-} && ${CI:-} != false && ${CI:-} != 0 ]]; then
  fail "no $standin (scripts/build-windows without --no-tests)"
else
  say "no $standin (built with --no-tests): the WEB engine's part is left out"
fi

# ---- the window, installed: %LOCALAPPDATA%\KroParvolta, SANDBOX, SQLite ----
data="$local_appdata/KroParvolta"
mkdir -p "$data"
sqlite3 "$data/integracao.db" "CREATE TABLE INTEGRACAO (ID INTEGER PRIMARY KEY AUTOINCREMENT, \
DESTINO VARCHAR(20), TEXTO TEXT, ARQUIVO BLOB, NOME_ARQUIVO VARCHAR(255), STATUS INTEGER DEFAULT 0, \
DATA_PROCESSADO DATE, HORA_PROCESSADO TIME, TENTATIVAS INTEGER DEFAULT 0)"
printf '[Banco]\r\nDriverID=SQLITE\r\nDatabase=%s\r\n[WhatsApp]\r\nModo=SANDBOX\r\n' \
  "C:\\users\\$(id -un)\\AppData\\Local\\KroParvolta\\integracao.db" >"$data/Config.ini"
shots="$drive_c/kp janela"
t=$(now_ms)
# --screenshot: once connected, the window goes to the notification area, comes back, saves
# itself (janela.png) and its data-source dialog (configuracao.png), and ends as its menu's
# "Finalizar Aplicação" does.
wine "C:\\Program Files\\KroParvolta\\kroparvolta.exe" --screenshot 'C:\kp janela' \
  >"$work/janela.log" 2>&1 &
window_pid=$!
# What the X server shows meanwhile: the window, Wine's system tray (made when a program adds
# a notification icon, there being no other tray on this display) and the dialog.
seen=""
while kill -0 "$window_pid" 2>/dev/null; do
  (($(now_ms) - t < 120000)) || {
    kill -KILL "$window_pid" 2>/dev/null || true
    fail "the window did not end by itself within 120 s (seen:$seen)"
  }
  tree=$(xwininfo -root -tree 2>/dev/null || true)
  [[ $tree == *'"KroParvolta - Kroventaria": ("kroparvolta.exe"'* && $seen != *window* ]] && seen+=" window"
  [[ $tree == *'"Wine System Tray"'* && $seen != *tray* ]] && seen+=" tray"
  [[ $tree == *'"Configuracao de Banco de Dados'* && $seen != *dialog* ]] && seen+=" dialog"
  sleep 0.2
done
window_ms=$(($(now_ms) - t))
rc=0
wait "$window_pid" || rc=$?
[[ $rc -eq 0 ]] || { cat "$work/janela.log" >&2; fail "the window ended with $rc"; }
for w in window tray dialog; do
  [[ $seen == *$w* ]] || fail "never on the display: $w (seen:$seen)"
done
[[ -f $data/kroparvolta.lock ]] || fail "the window did not take %LOCALAPPDATA%\\KroParvolta as its folder"
[[ -s $shots/configuracao.png ]] || fail "no configuracao.png"
# janela.png, as Qt drew it: the dark window with the QR area, a light picture box in the
# lower left (the QR code before the login, the logo after it).
python3 - "$shots/janela.png" <<'PY' || fail "janela.png does not show the window with its QR area"
import struct, sys, zlib
png = open(sys.argv[1], "rb").read()
assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat = 8, b""
while pos < len(png):
    n, kind = struct.unpack(">I4s", png[pos:pos + 8])
    body = png[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        assert depth == 8 and ctype in (2, 6) and not interlace, f"PNG kind {depth}/{ctype}"
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
assert w >= 800 and h >= 500, f"{w}x{h}"
bpp = 3 if ctype == 2 else 4
raw, stride = zlib.decompress(idat), w * bpp
rows, prev, i = [], bytearray(stride), 0
for _ in range(h):  # PNG's row filters undone
    f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b, c = prev[x], (prev[x - bpp] if x >= bpp else 0)
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
def share(x0, x1, y0, y1, test):
    hits = total = 0
    for y in range(y0, y1, 2):
        for x in range(x0, x1, 2):
            r, g, b = rows[y][x * bpp:x * bpp + 3]
            hits += test(r, g, b)
            total += 1
    return hits / total
light = lambda r, g, b: min(r, g, b) > 230
dark = lambda r, g, b: max(r, g, b) < 90
qr = share(0, w // 2, h // 2, h * 9 // 10, light)
console = share(w // 2, w, h // 5, h * 4 // 5, dark)
print(f"janela.png {w}x{h}: QR area {qr:.0%} light, console {console:.0%} dark")
assert qr > 0.2 and console > 0.6
PY
# ---- upgrade: the installer again keeps the user's data ----
before=$(cd "$data" && sha256sum Config.ini integracao.db)
wine "$setup" /S || fail "the second install ended with $?"
[[ $(cd "$data" && sha256sum Config.ini integracao.db) == "$before" ]] || fail "the upgrade changed the data"

# ---- uninstall: the program goes, the data stays unless asked ----
wine "C:\\Program Files\\KroParvolta\\Desinstalar.exe" /S || fail "the uninstaller ended with $?"
wait_for 60 bash -c "[[ ! -e \"$prog\" ]]" || fail "the program folder is still there: $(ls -A "$prog")"
[[ ! -e "$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/KroParvolta.lnk" ]] ||
  fail "the Start-menu entry is still there"
wine reg query "$uninst_key" >/dev/null 2>&1 && fail "the Apps & features entry is still there"
[[ -f $data/Config.ini ]] || fail "the uninstaller removed the data without being asked"
# The installer's service option: for the installing user's folder, started at once; the
# uninstaller removes it before the program.
wine "$setup" /S /SERVICO || fail "the reinstall with /SERVICO ended with $?"
services_key='HKLM\System\CurrentControlSet\Services'
installed_service() { wine reg query "$services_key" 2>/dev/null | tr -d '\r' | grep -o 'KroParvolta-KroParvolta-[0-9a-f]*$'; }
user_svc=$(installed_service) || fail "/SERVICO installed no service"
wait_for 30 bash -c "wine sc query '$user_svc' 2>/dev/null | grep -q RUNNING" || fail "$user_svc is not running"
wine "C:\\Program Files\\KroParvolta\\Desinstalar.exe" /S /REMOVERDADOS || fail "uninstall /REMOVERDADOS"
wait_for 60 bash -c "[[ ! -e \"$prog\" && ! -e \"$data\" ]]" ||
  fail "/REMOVERDADOS left $(ls -d "$prog" "$data" 2>/dev/null)"
installed_service >/dev/null && fail "the uninstaller left the service $(installed_service)"

size() { stat -c %s "$1"; }
say "installer $(size "$setup") B; kroparvolta.exe $(size "$BUILD/bin/kroparvolta.exe") B,\
 kroparvolta-service.exe $(size "$BUILD/bin/kroparvolta-service.exe") B (unstripped; stripped in the installer)"
say "Wine first boot ${boot_ms} ms; silent install ${install_ms} ms; service cold start to its first\
 sent row ${cold_ms} ms; window start to its pictures and exit ${window_ms} ms"
say "passed: installed silently, service sent a SQLite row (STATUS 1) and a Windows-1252 message\
 file (deleted), accents intact;${web_done} as a Windows service it was installed, started,\
 stopped with a message in hand (marked), answered /health, wrote its daily log and was removed;\
 the window connected, saved its pictures and ended with 0; upgrade kept the data; the\
 installer's /SERVICO installed the service and the uninstaller removed it; uninstall removed\
 the program (data only with /REMOVERDADOS)"
