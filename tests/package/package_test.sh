#!/usr/bin/env bash
# Checks of the Debian package, one per call:
#   package_test.sh contents|lintian|units|binary DEB UPSTREAM_VERSION DEB_VERSION
# Exit status 77: the check cannot run on this machine (ctest reports a skip).
set -euo pipefail

check="$1" deb="$2" upstream_version="$3" deb_version="$4"
name=quellmarsh-wsbridge
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qm-package.XXXXXX")"
bridge_pid=
cleanup() {
  [ -z "$bridge_pid" ] || kill -KILL "$bridge_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The package's files as installed.
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/lib/systemd/system/$name.service"
template="$root/lib/systemd/system/$name@.service"
defaults="$root/etc/default/$name"

# The [Service] lines of a unit without comments.
service_settings() { sed -n '/^\[Service\]/,/^\[/p' "$1" | grep -v -e '^#' -e '^\[' -e '^$'; }

check_contents() {
  # Every file and directory with its mode and owner: nothing more (no tests,
  # no headers), nothing less.
  local expected actual
  expected="$(cat <<EOF
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/default/
-rw-r--r-- root/root ./etc/default/$name
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/$name.service
-rw-r--r-- root/root ./lib/systemd/system/$name@.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/$name
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/$name/
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
drwxr-xr-x root/root ./usr/share/doc/$name/examples/
-rw-r--r-- root/root ./usr/share/doc/$name/examples/nginx-balancer.conf
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/$name
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/$name.1.gz
EOF
)"
  actual="$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')"
  [ "$actual" = "$expected" ] || fail "files differ (- expected, + packaged):
$(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')"

  # Control fields.
  local field value arch
  arch="$(dpkg --print-architecture)"
  for field in "Package=$name" "Version=$deb_version" "Architecture=$arch" "Section=net" "Priority=optional"; do
    value="$(dpkg-deb -f "$deb" "${field%%=*}")"
    [ "$value" = "${field#*=}" ] || fail "${field%%=*} is '$value', not '${field#*=}'"
  done
  [[ "$(dpkg-deb -f "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer is not 'Name <address>'"
  [ "$(dpkg-deb -f "$deb" Description | head -1)" = "WebSocket to UDP bridge for browser game clients" ] ||
    fail "Description's first line: $(dpkg-deb -f "$deb" Description | head -1)"
  # From the binary's shared libraries (shlibdeps), not written by hand.
  local depends
  depends="$(dpkg-deb -f "$deb" Depends)"
  for lib in libc6 libstdc++6 libssl3 libfmt; do
    [[ ", $depends" == *", $lib"* ]] || fail "Depends lacks $lib: $depends"
  done

  # The environment file is a conffile: an upgrade keeps the operator's edits.
  dpkg-deb -e "$deb" "$work/control"
  [ "$(cat "$work/control/conffiles")" = "/etc/default/$name" ] || fail "conffiles: $(cat "$work/control/conffiles")"
  for script in postinst prerm postrm; do
    [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 755"
    sh -n "$work/control/$script" || fail "$script: shell syntax"
  done

  # The unit: started as the package installs it, stopped gracefully, sandboxed.
  local setting
  while read -r setting; do
    grep -qFx -- "$setting" "$unit" || fail "$name.service lacks '$setting'"
  done <<EOF
Type=exec
EnvironmentFile=-/etc/default/$name
ExecStart=/usr/bin/$name \$QUELLMARSH_WSBRIDGE_ARGS
Restart=on-failure
KillSignal=SIGTERM
TimeoutStopSec=15
LimitNOFILE=1048576
DynamicUser=yes
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
RestrictAddressFamilies=AF_INET AF_INET6
CapabilityBoundingSet=
AmbientCapabilities=
ProtectKernelTunables=yes
ProtectControlGroups=yes
RestrictNamespaces=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
EOF
  # The way to a port below 1024 is documented where the operator looks.
  grep -qE '^#.*AmbientCapabilities=CAP_NET_BIND_SERVICE' "$unit" || fail "no documented CAP_NET_BIND_SERVICE"
  # The template runs the same service, only started differently.
  diff <(service_settings "$unit" | grep -v -e '^ExecStart=' -e '^Environment=') \
       <(service_settings "$template" | grep -v -e '^ExecStart=' -e '^Environment=') >/dev/null ||
    fail "$name@.service's [Service] settings differ from $name.service's"
  local instance_start="ExecStart=/usr/bin/$name --listen \${QUELLMARSH_WSBRIDGE_INSTANCE_HOST}:%i"
  grep -qFx -- "$instance_start \$QUELLMARSH_WSBRIDGE_INSTANCE_ARGS" "$template" ||
    fail "$name@.service does not listen on its instance's port"

  # The environment file's values, as systemd and a shell read them.
  local args log instance_args
  args="$(set -a; . "$defaults"; echo "$QUELLMARSH_WSBRIDGE_ARGS")"
  log="$(set -a; . "$defaults"; echo "$QUELLMARSH_LOG")"
  local limits="--handshake-timeout 10 --ping-interval 25 --idle-timeout 60 --max-connections 20000"
  [ "$args" = "--listen 127.0.0.1:8080 $limits" ] || fail "QUELLMARSH_WSBRIDGE_ARGS is '$args'"
  instance_args="$(set -a; . "$defaults"; echo "$QUELLMARSH_WSBRIDGE_INSTANCE_ARGS")"
  [ "$instance_args" = "$limits" ] || fail "QUELLMARSH_WSBRIDGE_INSTANCE_ARGS is '$instance_args'"
  [ "$log" = "info" ] || fail "QUELLMARSH_LOG is '$log'"

  # The man page: every option of the packaged binary's help, and the
  # environment and files it is run with.
  local man_page="$root/usr/share/man/man1/$name.1.gz" page warnings
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man_page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
  # Wide, so that no name is hyphenated across lines.
  page="$(LC_ALL=C.UTF-8 MANWIDTH=250 man -l "$man_page")"
  for option in $("$root/usr/bin/$name" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    grep -qF -- "$option" <<<"$page" || fail "man page lacks $option"
  done
  for text in "$name - WebSocket to UDP bridge" QUELLMARSH_LOG "/etc/default/$name" "$name $upstream_version"; do
    grep -qF -- "$text" <<<"$page" || fail "man page lacks '$text'"
  done

  # The changelog's newest entry is this version.
  local changelog_version
  changelog_version="$(zcat "$root/usr/share/doc/$name/changelog.Debian.gz" | head -1 |
    sed -E 's/^[^ ]+ \(([^)]+)\).*/\1/')"
  [ "$changelog_version" = "$deb_version" ] || fail "changelog.Debian names $changelog_version, not $deb_version"
}

check_lintian() {
  command -v lintian >/dev/null || { echo "lintian missing: run scripts/setup.sh" >&2; return 1; }
  # Warnings fail too: each accepted one is overridden, with its reason, in
  # the package's lintian overrides.
  local out status=0
  out="$(lintian --fail-on error,warning --display-info "$deb" 2>&1)" || status=$?
  grep -v 'running with root privileges' <<<"$out" || true
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings"
}

# Both units as systemd reads them, with the packaged binary and man page in
# place of the installed ones: systemd-analyze runs without a running systemd.
check_units() {
  command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed" >&2; exit 77; }
  mkdir "$work/units"
  local u out
  for u in "$unit" "$template"; do
    sed "s|/usr/bin/$name|$root/usr/bin/$name|" "$u" >"$work/units/$(basename "$u")"
  done
  for u in "$work/units"/*; do
    # A setting systemd ignores is only a message, not a failed status.
    out="$(MANPATH="$root/usr/share/man" systemd-analyze verify "$u" 2>&1)" || fail "verify $(basename "$u"): $out"
    [ -z "$out" ] || fail "verify $(basename "$u"):
$out"
  done

  # The sandbox as systemd judges it: every check passes but those a network
  # service in front of arbitrary game servers cannot pass. It runs the host's
  # /usr (read-only), needs Internet sockets, the host's network and any
  # address; a private user namespace would void the CAP_NET_BIND_SERVICE an
  # operator may grant; ProtectClock= leaves read access to the clock device.
  local accepted='RootDirectory=/RootImage=
RestrictAddressFamilies=~AF_(INET|INET6)
PrivateNetwork=
IPAddressDeny=
PrivateUsers=
DeviceAllow='
  local report exposed
  for u in "$work/units"/*; do
    report="$(systemd-analyze security --offline=yes "$u" 2>&1)" && grep -q 'Overall exposure level' <<<"$report" ||
      { fail "security $(basename "$u"): $report"; continue; }
    exposed="$(awk '$1 == "✗" { print $2 }' <<<"$report" | grep -vxF "$accepted" || true)"
    [ -z "$exposed" ] || fail "$(basename "$u") is exposed by:
$exposed"
  done
}

check_binary() {
  local bin="$root/usr/bin/$name" version
  version="$("$bin" --version)"
  [ "$version" = "$name $upstream_version" ] || fail "--version prints '$version', not '$name $upstream_version'"

  # Started as the service starts it: the environment file's options (only
  # the port replaced by a free one) and log filter. It must listen, and the
  # filter must be accepted without a warning.
  local args log_filter
  args="$(set -a; . "$defaults"; echo "$QUELLMARSH_WSBRIDGE_ARGS")"
  log_filter="$(set -a; . "$defaults"; echo "$QUELLMARSH_LOG")"
  # shellcheck disable=SC2086 # split like systemd's $VAR
  QUELLMARSH_LOG="$log_filter" "$bin" ${args/:8080/:0} 2>"$work/bridge.err" &
  bridge_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on ws://127.0.0.1:' "$work/bridge.err" && break
    kill -0 "$bridge_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q 'listening on ws://127.0.0.1:' "$work/bridge.err" || fail "did not start listening: $(cat "$work/bridge.err")"
  ! grep -qi warning "$work/bridge.err" || fail "warnings at start-up: $(cat "$work/bridge.err")"
  kill -TERM "$bridge_pid"
  wait "$bridge_pid" 2>/dev/null || true
  bridge_pid=
}

case "$check" in
  contents | lintian | units | binary) "check_$check" ;;
  *) echo "unknown check: $check" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "$check: ok"
