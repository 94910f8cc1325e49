#!/usr/bin/env bash
# Checks of the Debian package, one per call:
#   package_test.sh contents|lintian|units|binary|hook|install|reproducible DEB UPSTREAM_VERSION DEB_VERSION
# Exit status 77: the check cannot run on this machine (ctest reports a skip).
set -euo pipefail

check="$1" deb="$2" upstream_version="$3" deb_version="$4"
name=quellmarsh-wsbridge
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qm-package.XXXXXX")"
bridge_pid=
cleanup() {
  [ -z "$bridge_pid" ] || kill -KILL "$bridge_pid" 2>/dev/null || true
  # The install check's overlay, with /proc and /dev bound inside it: never
  # removed through, only unmounted.
  if mountpoint -q "$work/merged" 2>/dev/null; then
    umount -R "$work/merged" 2>/dev/null || umount -R -l "$work/merged" || true
  fi
  rm -rf --one-file-system "$work"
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
hook="$root/usr/libexec/$name/certbot-deploy-hook"
# Where the units may read the certificate and key, and who may.
tls_dir=/etc/$name/tls
tls_group=$name-tls

# A value of an environment file, as systemd and a shell read it.
# shellcheck source=/dev/null
setting() { (set -a; . "$1"; eval "echo \"\$$2\""); }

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
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/$name/
-rwxr-xr-x root/root ./usr/libexec/$name/certbot-deploy-hook
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/$name/
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
drwxr-xr-x root/root ./usr/share/doc/$name/examples/
-rw-r--r-- root/root ./usr/share/doc/$name/examples/nginx-balancer.conf
drwxr-xr-x root/root ./usr/share/doc/$name/examples/prometheus/
-rw-r--r-- root/root ./usr/share/doc/$name/examples/prometheus/prometheus.yml
-rw-r--r-- root/root ./usr/share/doc/$name/examples/prometheus/quellmarsh-wsbridge.rules.yml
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
  local maintainer
  maintainer="$(dpkg-deb -f "$deb" Maintainer)"
  [[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer is not 'Name <address>'"
  # An address in a domain reserved for examples reaches nobody.
  [[ ! "$maintainer" =~ (\.(invalid|example|test|localhost)|[@.]example\.(com|net|org))\>$ ]] ||
    fail "Maintainer is a placeholder: $maintainer"
  [ "$(dpkg-deb -f "$deb" Description | head -1)" = "WebSocket to UDP bridge for browser game clients" ] ||
    fail "Description's first line: $(dpkg-deb -f "$deb" Description | head -1)"
  # From the binary's shared libraries (shlibdeps), not written by hand.
  local depends
  depends="$(dpkg-deb -f "$deb" Depends)"
  for lib in libc6 libstdc++6 libssl3 libfmt; do
    [[ ", $depends" == *", $lib"* ]] || fail "Depends lacks $lib: $depends"
  done
  # postinst makes the TLS group with adduser; the units reload with kill.
  for tool in adduser procps; do
    [[ ", $depends," == *", $tool,"* ]] || fail "Depends lacks $tool: $depends"
  done

  # The environment file is a conffile: an upgrade keeps the operator's edits.
  dpkg-deb -e "$deb" "$work/control"
  [ "$(cat "$work/control/conffiles")" = "/etc/default/$name" ] || fail "conffiles: $(cat "$work/control/conffiles")"
  for script in postinst prerm postrm; do
    [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 755"
    sh -n "$work/control/$script" || fail "$script: shell syntax"
  done
  sh -n "$hook" || fail "certbot-deploy-hook: shell syntax"
  # One group and one directory, named alike by the units, the scripts that
  # make and remove them, and the hook that fills the directory (the install
  # check sees them work, where it can run).
  local file
  for file in "$work/control/postinst" "$work/control/postrm" "$hook"; do
    grep -qF "$tls_group" "$file" || fail "$(basename "$file") does not name the group $tls_group"
    grep -qF "$tls_dir" "$file" || fail "$(basename "$file") does not name $tls_dir"
  done

  # The unit: started as the package installs it, stopped gracefully, sandboxed.
  local setting
  while read -r setting; do
    grep -qFx -- "$setting" "$unit" || fail "$name.service lacks '$setting'"
  done <<EOF
Type=notify
NotifyAccess=main
EnvironmentFile=-/etc/default/$name
ExecStart=/usr/bin/$name \$QUELLMARSH_WSBRIDGE_ARGS
Restart=on-failure
RestartSec=5s
KillSignal=SIGTERM
TimeoutStopSec=15
ExecReload=/bin/kill -HUP \$MAINPID
LimitNOFILE=1048576
DynamicUser=yes
SupplementaryGroups=$tls_group
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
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
  # The template runs the same service, only started differently, and each
  # instance reads a file of its own after the shared one.
  local own_file="EnvironmentFile=-/etc/default/$name@%i"
  diff <(service_settings "$unit" | grep -v -e '^ExecStart=' -e '^Environment=') \
       <(service_settings "$template" | grep -v -e '^ExecStart=' -e '^Environment=' -e "^$own_file\$") >/dev/null ||
    fail "$name@.service's [Service] settings differ from $name.service's"
  [ "$(service_settings "$template" | grep '^EnvironmentFile=' | tail -n 1)" = "$own_file" ] ||
    fail "$name@.service does not read $own_file last"
  local instance_start="ExecStart=/usr/bin/$name --listen \${QUELLMARSH_WSBRIDGE_INSTANCE_HOST}:%i"
  grep -qFx -- "$instance_start \$QUELLMARSH_WSBRIDGE_INSTANCE_ARGS" "$template" ||
    fail "$name@.service does not listen on its instance's port"

  # The environment file's values, as systemd and a shell read them.
  local args log instance_args
  args="$(setting "$defaults" QUELLMARSH_WSBRIDGE_ARGS)"
  log="$(setting "$defaults" QUELLMARSH_LOG)"
  local limits="--handshake-timeout 10 --ping-interval 25 --idle-timeout 60 --max-connections 20000"
  [ "$args" = "--listen 127.0.0.1:8080 --metrics-listen 127.0.0.1:9181 $limits" ] ||
    fail "QUELLMARSH_WSBRIDGE_ARGS is '$args'"
  # The instances stand behind the scale-out balancer, which sends a PROXY header.
  instance_args="$(setting "$defaults" QUELLMARSH_WSBRIDGE_INSTANCE_ARGS)"
  [ "$instance_args" = "--proxy-protocol --max-connections-per-ip 64 $limits" ] ||
    fail "QUELLMARSH_WSBRIDGE_INSTANCE_ARGS is '$instance_args'"
  # What Prometheus scrapes as shipped is what the service serves: no bridge
  # reads as down that runs as installed.
  local metrics_address targets
  metrics_address="$(grep -oE -- '--metrics-listen [^ ]+' <<<"$args" | cut -d' ' -f2)"
  targets="$(grep -E '^ +- [0-9.]+:[0-9]+' "$root/usr/share/doc/$name/examples/prometheus/prometheus.yml" |
    awk '{ print $2 }')"
  [ "$targets" = "$metrics_address" ] || fail "prometheus.yml scrapes '$targets', the service serves '$metrics_address'"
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

  # The license of the repository's LICENSE file, machine-readable (lintian
  # checks the format).
  local copyright="$root/usr/share/doc/$name/copyright"
  for line in "Files: *" "License: Apache-2.0" ' can be found in "/usr/share/common-licenses/Apache-2.0".'; do
    grep -qxF -- "$line" "$copyright" || fail "copyright lacks '$line'"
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

# The packaged binary built with Debian's hardening flags: PIE, stack
# protector, fortified libc calls, full RELRO and immediate binding. Stack
# clash and control-flow protection are not among bookworm's flags (an
# unknown stack clash protection passes).
check_hardening() {
  command -v hardening-check >/dev/null || { echo "hardening-check missing: run scripts/setup.sh" >&2; return 1; }
  local out
  out="$(hardening-check --nocfprotection "$root/usr/bin/$name" 2>&1)" || fail "hardening-check:
$out"
  echo "$out"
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
  # address, and an AF_UNIX socket to tell systemd it is ready; a private
  # user namespace would void the CAP_NET_BIND_SERVICE an
  # operator may grant; ProtectClock= leaves read access to the clock device;
  # the one supplementary group reads the TLS certificate and key.
  local accepted='RootDirectory=/RootImage=
RestrictAddressFamilies=~AF_(INET|INET6)
RestrictAddressFamilies=~AF_UNIX
PrivateNetwork=
IPAddressDeny=
PrivateUsers=
DeviceAllow=
SupplementaryGroups='
  local report exposed
  for u in "$work/units"/*; do
    report="$(systemd-analyze security --offline=yes "$u" 2>&1)" && grep -q 'Overall exposure level' <<<"$report" ||
      { fail "security $(basename "$u"): $report"; continue; }
    exposed="$(awk '$1 == "✗" { print $2 }' <<<"$report" | grep -vxF "$accepted" || true)"
    [ -z "$exposed" ] || fail "$(basename "$u") is exposed by:
$exposed"
  done
}

# A self-signed certificate and its key where certbot keeps a lineage: in
# archive/, with live/ links to them. Prints the date it expires.
make_lineage() {
  local lineage="$1" days="$2" serial="$3" archive
  archive="$work/archive/$(basename "$1")"
  mkdir -p "$lineage" "$archive"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -subj /CN=localhost -days "$days" \
    -keyout "$archive/privkey$serial.pem" -out "$archive/fullchain$serial.pem" 2>/dev/null
  ln -sfn "$archive/privkey$serial.pem" "$lineage/privkey.pem"
  ln -sfn "$archive/fullchain$serial.pem" "$lineage/fullchain.pem"
  date -u -d "$(openssl x509 -noout -enddate -in "$lineage/fullchain.pem" | cut -d= -f2)" +%F
}

# A bridge in the background, its standard error in $1: waits for its
# listening line, up to 5 s.
start_bridge() {
  local log="$1" bin="$2"
  shift 2
  : >"$log"
  "$bin" "$@" 2>"$log" &
  bridge_pid=$!
  await_line "$log" 'listening on '
}
await_line() {
  for _ in $(seq 100); do
    grep -qF -- "$2" "$1" && return 0
    kill -0 "$bridge_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -qF -- "$2" "$1"
}
stop_bridge() {
  kill -TERM "$bridge_pid"
  wait "$bridge_pid" 2>/dev/null || true
  bridge_pid=
}

check_binary() {
  local bin="$root/usr/bin/$name" version
  version="$("$bin" --version)"
  [ "$version" = "$name $upstream_version" ] || fail "--version prints '$version', not '$name $upstream_version'"

  # Started as the service starts it: the environment file's options (only
  # the port replaced by a free one) and log filter. It must listen, and the
  # filter must be accepted without a warning.
  local args log_filter
  args="$(setting "$defaults" QUELLMARSH_WSBRIDGE_ARGS)"
  log_filter="$(setting "$defaults" QUELLMARSH_LOG)"
  # shellcheck disable=SC2086 # split like systemd's $VAR
  if QUELLMARSH_LOG="$log_filter" start_bridge "$work/bridge.err" "$bin" ${args/:8080/:0}; then
    grep -q 'listening on ws://127.0.0.1:' "$work/bridge.err" || fail "not plain ws:// on 127.0.0.1: $(cat "$work/bridge.err")"
  else
    fail "did not start listening: $(cat "$work/bridge.err")"
  fi
  ! grep -qi warning "$work/bridge.err" || fail "warnings at start-up: $(cat "$work/bridge.err")"
  stop_bridge

  # The commented-out wss:// line, with files where the certbot hook puts
  # them (here in a directory of the test's) and on a free loopback port.
  local tls_line
  tls_line="$(grep -E '^#QUELLMARSH_WSBRIDGE_ARGS=.*--tls-cert' "$defaults" | sed 's/^#//')"
  [ -n "$tls_line" ] || { fail "the environment file shows no --tls-cert line"; return; }
  make_lineage "$work/tls" 30 1 >/dev/null
  echo "$tls_line" >"$work/tls.default"
  args="$(setting "$work/tls.default" QUELLMARSH_WSBRIDGE_ARGS)"
  [[ "$args" == *"--tls-cert $tls_dir/fullchain.pem --tls-key $tls_dir/privkey.pem"* ]] ||
    fail "the wss:// line does not read the files the hook installs: $args"
  args="${args//$tls_dir\//$work/tls/}"
  args="${args/--listen 0.0.0.0:443/--listen 127.0.0.1:0}"
  [[ "$args" == *"--listen 127.0.0.1:0 "* ]] || { fail "the wss:// line does not listen on 0.0.0.0:443: $args"; return; }
  # shellcheck disable=SC2086
  if QUELLMARSH_LOG="$log_filter" start_bridge "$work/tls.err" "$bin" $args; then
    grep -q 'listening on wss://127.0.0.1:' "$work/tls.err" || fail "the wss:// line: $(cat "$work/tls.err")"
  else
    fail "the wss:// line did not start listening: $(cat "$work/tls.err")"
  fi
  ! grep -qi warning "$work/tls.err" || fail "warnings at start-up of the wss:// line: $(cat "$work/tls.err")"
  stop_bridge
}

# The certbot hook with a lineage like certbot's, into a directory of the
# test's and with the test's own group, so that it needs no root; systemctl
# is a stand-in that records what it was asked. A bridge reading the
# installed files takes a renewal on SIGHUP, as ExecReload sends it.
check_hook() {
  mkdir -p "$work/bin" "$work/installed"
  printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/systemctl.calls" >"$work/bin/systemctl"
  chmod +x "$work/bin/systemctl"
  local group lineage="$work/live/bridge.example.org" status
  group="$(id -gn)"
  run_hook() {
    PATH="$work/bin:$PATH" QUELLMARSH_WSBRIDGE_TLS_DIR="$work/installed" QUELLMARSH_WSBRIDGE_TLS_GROUP="$group" \
      "$hook" "$@" >"$work/hook.out" 2>&1
  }

  # Refusals leave the directory as it was and reload nothing.
  status=0; (unset RENEWED_LINEAGE; run_hook) || status=$?
  [ "$status" = 2 ] || fail "no lineage: status $status, not 2: $(cat "$work/hook.out")"
  mkdir -p "$work/live/empty"
  status=0; run_hook "$work/live/empty" || status=$?
  [ "$status" = 1 ] || fail "a lineage without files: status $status, not 1: $(cat "$work/hook.out")"
  grep -qF "cannot read $work/live/empty/fullchain.pem" "$work/hook.out" || fail "a lineage without files: $(cat "$work/hook.out")"
  [ -z "$(ls -A "$work/installed")" ] || fail "refused runs installed: $(ls -A "$work/installed")"
  [ ! -e "$work/systemctl.calls" ] || fail "refused runs reloaded: $(cat "$work/systemctl.calls")"

  # As certbot runs it after an issue: the lineage in RENEWED_LINEAGE.
  local first renewed file
  first="$(make_lineage "$lineage" 30 1)"
  RENEWED_LINEAGE="$lineage" run_hook || fail "hook: $(cat "$work/hook.out")"
  for file in fullchain.pem privkey.pem; do
    [ "$(stat -c '%F %a %G' "$work/installed/$file")" = "regular file 640 $group" ] ||
      fail "$file installed as $(stat -c '%F %a %G' "$work/installed/$file")"
    cmp -s "$lineage/$file" "$work/installed/$file" || fail "$file installed differs from the lineage's"
  done
  [ "$(ls -A "$work/installed" | tr '\n' ' ')" = "fullchain.pem privkey.pem " ] ||
    fail "installed: $(ls -A "$work/installed")"
  [ "$(cat "$work/systemctl.calls" 2>/dev/null)" = "try-reload-or-restart $name.service $name@*.service" ] ||
    fail "reloads with: $(cat "$work/systemctl.calls" 2>/dev/null)"

  start_bridge "$work/bridge.err" "$root/usr/bin/$name" --listen 127.0.0.1:0 \
    --tls-cert "$work/installed/fullchain.pem" --tls-key "$work/installed/privkey.pem" ||
    fail "did not start on the installed files: $(cat "$work/bridge.err")"

  # A renewal, the hook run by hand with the lineage named, then the reload.
  renewed="$(make_lineage "$lineage" 90 2)"
  [ "$renewed" != "$first" ] || fail "the test's renewal expires when the first certificate does"
  RENEWED_LINEAGE='' run_hook "$lineage" || fail "hook on renewal: $(cat "$work/hook.out")"
  kill -HUP "$bridge_pid"
  await_line "$work/bridge.err" "reloaded TLS certificate $work/installed/fullchain.pem (expires $renewed)" ||
    fail "no reload of the renewal: $(cat "$work/bridge.err")"
  ! grep -qi warn "$work/bridge.err" || fail "warnings: $(cat "$work/bridge.err")"
  stop_bridge
}

# The package installed, as dpkg installs it, into a copy-on-write overlay of
# this machine's root in a mount namespace of the test's own: nothing reaches
# the machine. Needs root and overlayfs.
check_install() {
  [ "$(id -u)" = 0 ] || { echo "SKIP: installing needs root" >&2; exit 77; }
  local tool
  for tool in unshare chroot setpriv; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing" >&2; exit 77; }
  done
  local status=0
  unshare --mount --propagation private bash "$0" install-namespace "$deb" "$upstream_version" "$deb_version" ||
    status=$?
  [ "$status" -ne 77 ] || exit 77
  [ "$status" -eq 0 ] || fail "installed package (above)"
}

# In the namespace: the overlay, and the checks run again in its root.
check_install-namespace() {
  local merged="$work/merged"
  mkdir -p "$work/upper" "$work/overlay-work" "$merged"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$merged" 2>"$work/mount.err" ||
    { echo "SKIP: no overlay over /: $(cat "$work/mount.err")" >&2; exit 77; }
  mount --bind /proc "$merged/proc"
  mount --bind /dev "$merged/dev"
  mkdir "$merged/qm-package-test"
  cp "$deb" "$0" "$merged/qm-package-test/"
  chroot "$merged" bash "/qm-package-test/$(basename "$0")" install-chroot \
    "/qm-package-test/$(basename "$deb")" "$upstream_version" "$deb_version" || failures=$((failures + 1))
  umount -R "$merged"
}

check_install-chroot() {
  dpkg -i "$deb" >"$work/dpkg.out" 2>&1 || { fail "dpkg -i: $(cat "$work/dpkg.out")"; return; }
  local gid
  gid="$(getent group "$tls_group" | cut -d: -f3)"
  [ -n "$gid" ] || { fail "no group $tls_group after install"; return; }
  [ "$(stat -c '%a %U:%G' "/etc/$name")" = "755 root:root" ] || fail "/etc/$name: $(stat -c '%a %U:%G' "/etc/$name")"
  [ "$(stat -c '%a %U:%G' "$tls_dir")" = "750 root:$tls_group" ] || fail "$tls_dir: $(stat -c '%a %U:%G' "$tls_dir")"
  # Again, as an upgrade or a reinstall runs it.
  dpkg -i "$deb" >"$work/dpkg.out" 2>&1 || fail "dpkg -i again: $(cat "$work/dpkg.out")"

  # The installed hook fills the directory for root and the group alone.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/systemctl"
  chmod +x "$work/bin/systemctl"
  make_lineage "$work/live/bridge.example.org" 30 1 >/dev/null
  PATH="$work/bin:$PATH" "/usr/libexec/$name/certbot-deploy-hook" "$work/live/bridge.example.org" >"$work/hook.out" 2>&1 ||
    fail "hook: $(cat "$work/hook.out")"
  local file
  for file in fullchain.pem privkey.pem; do
    [ "$(stat -c '%a %U:%G' "$tls_dir/$file")" = "640 root:$tls_group" ] ||
      fail "$tls_dir/$file: $(stat -c '%a %U:%G' "$tls_dir/$file")"
  done

  # An unprivileged user, as the unit's dynamic user, reads them with the
  # group and cannot without it.
  local tls_args=(--listen 127.0.0.1:0 --tls-cert "$tls_dir/fullchain.pem" --tls-key "$tls_dir/privkey.pem")
  if start_bridge "$work/bridge.err" setpriv --reuid=65534 --regid=65534 --groups="$gid" "/usr/bin/$name" "${tls_args[@]}"; then
    grep -q 'listening on wss://' "$work/bridge.err" || fail "with the group: $(cat "$work/bridge.err")"
  else
    fail "with the group, did not start: $(cat "$work/bridge.err")"
  fi
  stop_bridge
  local status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups "/usr/bin/$name" "${tls_args[@]}" 2>"$work/denied.err" || status=$?
  if [ "$status" != 1 ] || ! grep -qF "Error: cannot load TLS certificate $tls_dir/fullchain.pem" "$work/denied.err"; then
    fail "without the group: status $status: $(cat "$work/denied.err")"
  fi

  # Purged, nothing of it stays.
  dpkg --purge "$name" >"$work/dpkg.out" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.out")"
  ! getent group "$tls_group" >/dev/null || fail "group $tls_group left after purge"
  [ ! -e "/etc/$name" ] || fail "/etc/$name left after purge: $(ls -lR "/etc/$name")"
}

check_reproducible() {
  # The same tree packaged again, later: byte for byte the same package.
  local build_dir
  build_dir="$(dirname "$(dirname "$deb")")"
  sleep 1
  cpack --config "$build_dir/CPackConfig.cmake" -B "$work/again" >"$work/cpack.out" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.out")"
  local again="$work/again/$(basename "$deb")"
  cmp -s "$deb" "$again" && return
  fail "a second build of the package differs: $(cmp "$deb" "$again")"
  # What differs, for whoever reads the failure: the members' dates, the files'.
  diff <(ar tv "$deb") <(ar tv "$again") >&2 || true
  diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again") >&2 || true
}

case "$check" in
  reproducible | contents | lintian | hardening | units | binary | hook | install | install-namespace | install-chroot) "check_$check" ;;
  *) echo "unknown check: $check" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "$check: ok"
