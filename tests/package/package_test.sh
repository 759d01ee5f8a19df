#!/usr/bin/env bash
# The installed system, as root on this machine:
#  1. make install DESTDIR=... lays out the binary, helper, start page,
#     service, desktop entry, icon and manual page, and the installed
#     binary finds its start page from where it lies;
#  2. make deb builds the package and lintian finds no error in it; the
#     desktop entry passes desktop-file-validate; the maintainer scripts
#     debhelper generated, run against a stand-in systemctl (PID 1 here
#     need not be systemd), neither enable nor start the service on a new
#     install, restart it on an upgrade when it is enabled or running,
#     and stop it on removal;
#  3. installed with dpkg (service starts refused by a policy-rc.d), the
#     helper holds the bind capability, /etc/korimo/bind-ports allows port
#     80 alone, and an ordinary user (nobody) is refused a privileged port
#     that the file does not list, with an error that names the file; with
#     the port added to the file (and the file restored after), nobody
#     starts /usr/bin/korimo on it with --directory on an empty folder:
#     the helper binds it, the shipped start page is seeded and served;
#  4. the service's command, run as the unit runs it (a uid of its own, no
#     new privileges, the bind capability its one ambient capability, the
#     group korimo-ctl, umask 077), serves the seeded start page and prints
#     no chat line; a member of korimo-ctl moderates it with korimo ctl (a
#     block that holds, /lines with its lines) and is refused /quit, one
#     who is not is refused everything; reinstalling the same package and
#     starting the command again gives the room back;
#  5. systemd-analyze verify passes on the installed unit;
#  6. purging removes the program, the helper (and its capability), the
#     unit and the rest, and leaves the group korimo-ctl.
# Whatever happens, what was installed is purged and what was started is
# stopped. Exit status 77 (skipped) when not root, or when korimo is
# installed on the machine already (the test would purge it).
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$(realpath "$1")
build=$(realpath "$2")

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (dpkg, setcap, runuser)"; exit 77; }
if dpkg-query -W -f='${Status}' korimo 2>/dev/null | grep -q 'ok installed'; then
  echo "skipped: korimo is installed on this machine; the test would purge it"
  exit 77
fi

work=$(mktemp -d /tmp/korimo-package.XXXXXX)
chmod 755 "$work"
installed=
guard=
made_group=
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  if [ -n "$installed" ] && ! dpkg --purge korimo >"$work/cleanup.log" 2>&1; then
    echo "cleanup: dpkg --purge korimo failed:" >&2
    cat "$work/cleanup.log" >&2
  fi
  [ -n "$guard" ] && rm -f /usr/sbin/policy-rc.d
  # The package leaves its group on purpose; the test takes back its own.
  [ -n "$made_group" ] && getent group korimo-ctl >/dev/null && delgroup --quiet korimo-ctl
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

# Polls `cmd...` until it succeeds, for up to `seconds`.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# GET (or POST with a body) on 127.0.0.1:PORT; the whole answer on stdout.
http() {  # port path [body]
  local request
  if [ $# -ge 3 ]; then
    request="POST $2 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${#3}\r\n\r\n$3"
  else
    request="GET $2 HTTP/1.0\r\n\r\n"
  fi
  timeout 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$0 && printf "$1" >&3 && cat <&3' "$1" "$request"
}

# True when the answer in file $1 is "200" with exactly the bytes of file $2.
serves_file() {
  head -c 32 "$1" | grep -q '^HTTP/1.0 200 ' || return 1
  local size
  size=$(stat -c %s "$2")
  cmp -s <(tail -c "$size" "$1") "$2" && [ "$(stat -c %s "$1")" -gt "$size" ]
}

# A port below the unprivileged start that nothing listens on, never 80.
privileged_port() {
  local start lowest p i
  start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)
  lowest=$((start > 300 ? start - 300 : 1))
  for i in $(seq 1 100); do
    p=$((lowest + RANDOM % (start - lowest)))
    [ "$p" -ne 80 ] || continue
    [ -z "$(ss -Htln "sport = :$p")" ] && { echo "$p"; return 0; }
  done
  return 1
}

# The pid of the process listening on PORT.
listener_pid() {
  ss -Htlnp "sport = :$1" | sed -nE 's/.*pid=([0-9]+).*/\1/p' | head -1
}

# The effective capabilities of a process, as the kernel's hex mask.
cap_eff() {
  sed -nE 's/^CapEff:\s*([0-9a-f]+)/\1/p' "/proc/$1/status"
}

version=$(sed -nE '1s/^korimo \(([^)]+)\).*/\1/p' "$src/debian/changelog")
[ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" -gt 1 ] ||
  { echo "skipped: every port is unprivileged here"; exit 77; }

echo "== make install DESTDIR=..."
dest="$work/dest"
make -C "$src" --no-print-directory install BUILD="$build" DESTDIR="$dest" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; die "make install failed"; }
for f in bin/korimo lib/korimo/korimo-bind lib/korimo/korimo-window.so share/korimo/root/index.html share/korimo/root/frames.html \
  share/korimo/root/post.html \
  lib/systemd/system/korimo.service share/applications/korimo.desktop \
  share/icons/hicolor/scalable/apps/korimo.svg share/man/man1/korimo.1 lib/sysusers.d/korimo.conf; do
  [ -f "$dest/usr/local/$f" ] || fail "make install left out /usr/local/$f"
done
grep -qx 'g korimo-ctl -' "$dest/usr/local/lib/sysusers.d/korimo.conf" ||
  fail "make install's sysusers.d line does not make the group korimo-ctl"
grep -qx 'ExecStart=/usr/local/bin/korimo .*' "$dest/usr/local/lib/systemd/system/korimo.service" ||
  fail "the installed unit does not start /usr/local/bin/korimo"
[ "$("$dest/usr/local/bin/korimo" --version)" = "korimo $version" ] ||
  fail "--version is not the package's version $version"
# The installed binary seeds from the start page installed beside it.
mkdir "$work/relocated"
port=$(privileged_port) || die "no free privileged port"
"$dest/usr/local/bin/korimo" --console --quiet --port "$port" --directory "$work/relocated" \
  </dev/null >/dev/null 2>"$work/relocated.err" &
pids+=($!)
wait_for 20 grep -q ' started on port' "$work/relocated.err" || fail "the installed binary did not start"
cmp -s "$work/relocated/root/index.html" "$dest/usr/local/share/korimo/root/index.html" ||
  fail "the installed binary did not seed root/ from its own start page"
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" || fail "SIGTERM did not end the installed binary with status 0"
unset 'pids[-1]'

echo "== make deb"
deb_start=$SECONDS
make -C "$src" --no-print-directory deb BUILD="$build" DEB_DIR="$work/deb" >"$work/deb.log" 2>&1 ||
  { cat "$work/deb.log"; die "make deb failed (or lintian found errors)"; }
grep -E '^(W|E|I): |^build-deb:' "$work/deb.log"
echo "make deb took $((SECONDS - deb_start)) s"
deb=$(ls "$work"/deb/korimo_"$version"_"$(dpkg --print-architecture)".deb) || die "no korimo_${version}_*.deb"
grep -q '^E: ' "$work/deb.log" && fail "lintian reports errors"
desktop-file-validate "$src/data/korimo.desktop" || fail "desktop-file-validate rejects the desktop entry"

echo "== the maintainer scripts and the service"
# The generated scripts, run with stand-ins that log what is asked of
# systemd: systemctl answers is-enabled and is-active as the case says;
# deb-systemd-invoke is the real one (it decides whether to start), with
# no policy-rc.d; /run/systemd/system is a folder of the test's.
maint="$work/maint"
mkdir -p "$maint/bin" "$maint/run/systemd/system"
dpkg-deb -e "$deb" "$maint/control" || die "dpkg-deb -e $deb"
for script in postinst prerm postrm; do
  # A script the package lacks does nothing.
  [ -f "$maint/control/$script" ] || echo "exit 0" >"$maint/control/$script"
  sed "s|/run/systemd/system|$maint/run/systemd/system|g" "$maint/control/$script" >"$maint/$script"
done
sed 's|/usr/sbin/policy-rc.d|/nonexistent/policy-rc.d|' /usr/bin/deb-systemd-invoke >"$maint/bin/deb-systemd-invoke"
cat >"$maint/bin/systemctl" <<'STUB'
#!/bin/sh
echo "systemctl $*" >>"$LOG"
case " $* " in
  *" is-enabled "*) echo "$ENABLED"; [ "$ENABLED" = enabled ] ;;
  *" is-active "*) [ "$ACTIVE" = active ] ;;
esac
STUB
cat >"$maint/bin/deb-systemd-helper" <<'STUB'
#!/bin/sh
echo "deb-systemd-helper $*" >>"$LOG"
case " $* " in
  *" was-enabled "*) [ "$ENABLED" = enabled ] ;;
esac
STUB
printf '#!/bin/sh\nexit 1\n' >"$maint/bin/dpkg-statoverride"
printf '#!/bin/sh\nexit 0\n' >"$maint/bin/setcap"
chmod 755 "$maint"/bin/*
# What `script args...` does to the unit when it is ENABLED and ACTIVE as
# given: the unit's enable and systemctl's start, stop or restart, in order.
maint_actions() {  # enabled active script args...
  local enabled=$1 active=$2 script=$3
  shift 3
  : >"$maint/log"
  ENABLED=$enabled ACTIVE=$active LOG="$maint/log" PATH="$maint/bin:$PATH" \
    sh -e "$maint/$script" "$@" >"$maint/out" 2>&1 || { cat "$maint/out"; echo "$script exited $?"; }
  awk '$1 == "deb-systemd-helper" && $2 == "enable" { print "enable" }
       $1 == "systemctl" { for (i = 2; i <= NF; i++) if ($i ~ /^(start|stop|restart)$/) print $i }' "$maint/log" |
    paste -sd' '
}
while IFS='|' read -r name enabled active expected script args; do
  read -r -a argv <<<"$args"
  got=$(maint_actions "$enabled" "$active" "$script" "${argv[@]}")
  [ "$got" = "$expected" ] || fail "$name ($script $args, $enabled, $active): '$got', not '$expected'"
done <<'CASES'
new install|disabled|inactive||postinst|configure
upgrade, enabled and running|enabled|active|enable restart|postinst|configure 0.9
upgrade, enabled and stopped|enabled|inactive|enable restart|postinst|configure 0.9
upgrade, started by hand|disabled|active|restart|postinst|configure 0.9
upgrade, disabled and stopped|disabled|inactive||postinst|configure 0.9
removal|enabled|active|stop|prerm|remove
removal, disabled and running|disabled|active|stop|prerm|remove
upgrade, before it|enabled|active||prerm|upgrade 1.0.1
CASES

echo "== dpkg -i"
getent group korimo-ctl >/dev/null || made_group=1
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && guard=1
fi
installed=1
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "dpkg -i failed"; }
helper=/usr/lib/korimo/korimo-bind
getcap "$helper" | grep -q 'cap_net_bind_service=ep' ||
  { cat "$work/dpkg.log"; die "the helper holds no bind capability after the install"; }
ports=/etc/korimo/bind-ports
[ "$(stat -c '%U %a' "$ports" /etc/korimo 2>&1)" = "$(printf 'root 644\nroot 755')" ] ||
  fail "$ports or its folder is not root's, 0644 and 0755: $(stat -c '%n %U %a' "$ports" /etc/korimo 2>&1)"
[ "$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$ports")" = 80 ] || fail "$ports allows more or less than port 80"
desktop-file-validate /usr/share/applications/korimo.desktop || fail "the installed desktop entry is not valid"
ctl_gid=$(getent group korimo-ctl | cut -d: -f3)
[ -n "$ctl_gid" ] || die "the install made no group korimo-ctl"
ls /etc/systemd/system/*.wants/korimo.service 2>/dev/null && fail "the install enabled the service"
[ "$(/usr/bin/korimo --version)" = "korimo $version" ] || fail "/usr/bin/korimo --version"

echo "== the window loads its module from the package"
mkdir "$work/window"
port=$(privileged_port) || die "no free privileged port"
env QT_QPA_PLATFORM=offscreen DISPLAY=:0 /usr/bin/korimo --port "$port" --directory "$work/window" \
  </dev/null >"$work/window.out" 2>"$work/window.err" &
pids+=($!)
wait_for 20 http "$port" / >/dev/null 2>&1 ||
  { cat "$work/window.err"; die "the installed window did not start on port $port"; }
grep -q /usr/lib/korimo/korimo-window.so "/proc/${pids[-1]}/maps" || fail "the window did not load the packaged module"
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" || fail "SIGTERM did not end the installed window with status 0"
unset 'pids[-1]'

echo "== an ordinary user on a privileged port"
mkdir "$work/user"
chown nobody: "$work/user"
port=$(privileged_port) || die "no free privileged port"
# Not in the file: refused (korimo ends, as at any failed start), and the
# error says why and where ports are allowed.
mkdir "$work/refused"
chown nobody: "$work/refused"
timeout 20 runuser -u nobody -- /usr/bin/korimo --console --port "$port" --directory "$work/refused" \
  </dev/null >"$work/refused.out" 2>"$work/refused.err" && fail "korimo started for nobody on port $port, not listed"
grep -q "korimo-bind: port $port is not allowed in $ports" "$work/refused.err" ||
  { cat "$work/refused.err"; fail "nobody's korimo was not refused port $port with the helper's reason"; }
grep -q "許可するポートは $ports" "$work/refused.err" || fail "the refusal does not say where ports are allowed"
# Listed: the helper binds it for nobody. The file is put back after.
cp -p "$ports" "$work/bind-ports.saved"
echo "$port" >>"$ports"
runuser -u nobody -- /usr/bin/korimo --console --port "$port" --directory "$work/user" \
  </dev/null >"$work/user.out" 2>"$work/user.err" &
pids+=($!)
wait_for 20 grep -q ' started on port' "$work/user.err" ||
  { cat "$work/user.err"; die "korimo did not start for nobody on port $port"; }
pid=$(listener_pid "$port")
[ -n "$pid" ] && [ "$(stat -c %U "/proc/$pid")" = nobody ] || fail "port $port is not held by nobody's korimo"
[ "$(cap_eff "$pid")" = 0000000000000000 ] || fail "nobody's korimo holds capabilities: $(cap_eff "$pid")"
http "$port" / >"$work/user.page" || fail "no answer on port $port"
serves_file "$work/user.page" /usr/share/korimo/root/index.html || fail "nobody's korimo did not serve the start page"
[ "$(stat -c %U "$work/user/root/index.html")" = nobody ] || fail "the seeded root/ is not the user's"
cmp -s "$work/user/root/post.html" /usr/share/korimo/root/post.html || fail "root/ was not seeded from the package"
kill -TERM "$pid"
wait "${pids[-1]}" || fail "SIGTERM did not end nobody's korimo with status 0"
unset 'pids[-1]'
cp -p "$work/bind-ports.saved" "$ports" || fail "$ports could not be put back"

echo "== the service's command, as the unit runs it"
unit=/lib/systemd/system/korimo.service
[ -f "$unit" ] || die "no $unit"
uid=61999  # in systemd's range for dynamic users
getent passwd "$uid" >/dev/null && die "uid $uid is taken here"
state="$work/state"
mkdir -m 700 "$state"
chown "$uid:$uid" "$state"
port=$(privileged_port) || die "no free privileged port"
command=$(sed -n 's/^ExecStart=//p' "$unit")
command=${command//'${KORIMO_PORT}'/$port}
command=${command//'%S/korimo'/$state}
# RuntimeDirectory=korimo, RuntimeDirectoryMode=0755: the unit's folder.
run="$work/run/korimo"
mkdir -p "$run"
chown "$uid:$uid" "$run"
chmod 755 "$run"
command=${command//'/run/korimo/control'/$run/control}
# KORIMO_OPTIONS is empty unless /etc/default/korimo sets it; systemd splits
# an unbraced $VAR into words, so these options stand for one that does.
command=${command//'$KORIMO_OPTIONS'/--markup html --slow 0}
echo "$command"
read -r -a argv <<<"$command"
grep -q -- '--keep-room' <<<"$command" || fail "the service does not keep its room"
# Starts the command as the unit runs it (SupplementaryGroups=korimo-ctl,
# UMask=0077), its stderr appended to service.err; waits for its start.
starts_past() { [ "$(grep -c ' started on port' "$work/service.err")" -gt "$1" ]; }
start_service() {
  local before
  before=$(grep -c ' started on port' "$work/service.err")
  (umask 077 && exec setpriv --reuid="$uid" --regid="$uid" --groups="$ctl_gid" \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    --bounding-set=-all,+net_bind_service --no-new-privs \
    env -C "$state" "${argv[@]}") </dev/null >>"$work/service.out" 2>>"$work/service.err" &
  pids+=($!)
  wait_for 20 starts_past "$before" ||
    { cat "$work/service.err"; die "the service's command did not start"; }
}
# korimo ctl against the service as nobody, with the group or without.
ctl_member() { runuser -u nobody -g nogroup -G korimo-ctl -- /usr/bin/korimo ctl --control "$run/control" "$@"; }
ctl_stranger() { runuser -u nobody -g nogroup -- /usr/bin/korimo ctl --control "$run/control" "$@"; }
: >"$work/service.err"
start_service
pid=$(listener_pid "$port")
[ "$(cap_eff "$pid")" = 0000000000000400 ] || fail "the service holds more or less than the bind capability: $(cap_eff "$pid")"
grep -q '^NoNewPrivs:\s*1' "/proc/$pid/status" || fail "the service may gain privileges"
http "$port" / >"$work/service.page" || fail "no answer on port $port"
serves_file "$work/service.page" /usr/share/korimo/root/index.html || fail "the service did not serve the start page"
http "$port" /scripts/append.cgi "handle=eve&text=kept+across+restarts" >/dev/null || fail "the post was not answered"
http "$port" /scripts/status.cgi | grep -q 'eve> kept across restarts' || fail "the post is not in the chat"

echo "== korimo ctl against the service"
[ "$(stat -c '%a %G' "$run/control")" = "660 korimo-ctl" ] ||
  fail "the control socket is not 0660 and korimo-ctl's: $(stat -c '%a %G' "$run/control")"
ctl_member /lines >"$work/ctl.lines" 2>"$work/ctl.err" || fail "a member's /lines failed: $(cat "$work/ctl.err")"
grep -qP '^\d+\t127\.0\.0\.1\teve> kept across restarts' "$work/ctl.lines" ||
  fail "/lines through korimo ctl does not show the service's line: $(cat "$work/ctl.lines")"
ctl_member /block 127.0.0.1 || fail "a member could not block 127.0.0.1"
http "$port" /scripts/append.cgi "handle=eve&text=after+the+block" >/dev/null || fail "the blocked post was not answered"
http "$port" /scripts/status.cgi | grep -q 'after the block' && fail "a post from a blocked address went in"
ctl_member /quit 2>"$work/ctl.quit"
status=$?
[ $status -eq 4 ] || fail "a member's /quit ended with $status, not 4 (refused)"
kill -0 "$pid" 2>/dev/null || die "a member's /quit stopped the service"
ctl_stranger /clear 2>"$work/ctl.stranger"
status=$?
[ $status -eq 4 ] || fail "one outside korimo-ctl got $status, not 4 (refused): $(cat "$work/ctl.stranger")"
http "$port" /scripts/status.cgi | grep -q 'eve> kept across restarts' || fail "a refused /clear changed the room"

kill -TERM "$pid"
wait "${pids[-1]}" || fail "SIGTERM did not end the service's command with status 0"
unset 'pids[-1]'
[ ! -s "$work/service.out" ] || fail "the service printed chat on stdout: $(cat "$work/service.out")"
grep -q '^korimo stopped' "$work/service.err" || fail "no end noted on stderr"
grep -q 'kept across restarts' "$work/service.err" && fail "the chat reached stderr"
[ "$(stat -c '%a' "$state/room.json" 2>&1)" = 600 ] || fail "room.json is not 0600: $(stat -c '%a' "$state/room.json" 2>&1)"

echo "== reinstalling keeps the service's room"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/reinstall.log" 2>&1 ||
  { cat "$work/reinstall.log"; die "dpkg -i of the same package failed"; }
start_service
pid=$(listener_pid "$port")
http "$port" /scripts/status.cgi | grep -q 'eve> kept across restarts' || fail "the room did not outlive the reinstall"
http "$port" /scripts/append.cgi "handle=eve&text=still+blocked" >/dev/null || fail "the post was not answered"
http "$port" /scripts/status.cgi | grep -q 'still blocked' && fail "the block did not outlive the reinstall"
kill -TERM "$pid"
wait "${pids[-1]}" || fail "SIGTERM did not end the service's command with status 0"
unset 'pids[-1]'

echo "== systemd-analyze verify"
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
grep -i 'korimo' "$work/verify.log" && fail "systemd-analyze verify complains about the unit"

echo "== dpkg --purge"
dpkg --purge korimo >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; die "dpkg --purge failed"; }
installed=
for f in /usr/bin/korimo "$helper" /usr/lib/korimo "$unit" /usr/share/korimo /etc/default/korimo /etc/korimo \
  /usr/share/applications/korimo.desktop /usr/share/icons/hicolor/scalable/apps/korimo.svg \
  /usr/share/man/man1/korimo.1.gz /usr/share/doc/korimo; do
  [ ! -e "$f" ] || fail "the purge left $f"
done
dpkg-statoverride --list "$helper" >/dev/null && fail "a stat override on the helper is left"
getent group korimo-ctl >/dev/null || fail "the purge removed the group korimo-ctl (its members would lose it)"

[ $failures -eq 0 ] || exit 1
echo "package: every step passed"
