#!/usr/bin/env bash
# Installs the Debian packages that one use of the repository needs:
#
#   scripts/setup.sh run       # configure and build the bridge (make run)
#   scripts/setup.sh package   # that, and the Debian package (make package)
#   scripts/setup.sh test      # all of that, and every test, benchmark and fuzzer
#
# Each mode holds the one before it. Idempotent and quiet when everything is
# already there. SETUP_DRY_RUN=1 prints the mode's packages, one a line,
# installed or not, and installs nothing. No service that an install enables
# is left enabled or running: the tests run the servers they need as
# processes of their own.
set -euo pipefail

# What configuring and building the Release binary needs: the compiler,
# CMake, Ninja, pkg-config, and the libraries CMakeLists.txt looks for
# (QUIC for WebTransport: ngtcp2 and its GnuTLS crypto).
run=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libfmt-dev libssl-dev libsystemd-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
)

# The package's man page is the help text through help2man; CPack reads the
# binary's libraries for the Depends field with file and dpkg-shlibdeps.
package=(help2man file)

test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # The browser tests' pages: Chromium, and Firefox ESR for WebTransport.
  chromium firefox-esr
  nginx openssl
  util-linux procps
  # The bench's counts: system calls per connection, instructions per round trip.
  strace valgrind
  # Network namespaces of the tests' own (ip netns, veth).
  iproute2
  # The loss bench's link: delay and loss in user space (this kernel has no
  # netem), and ping for the round trip it measures.
  vde-switch vde-wirefilter iputils-ping
  # The package's checks, which install it (hence its dependency adduser)
  # where nothing reaches the machine. The deployment tests run nginx as a
  # process of their own; the nginx service is never used.
  lintian man-db systemd adduser
  libnginx-mod-stream
  # hardening-check: the packaged binary's hardening flags.
  devscripts
  # The systemd test: a bookworm root made once with debootstrap, kept as a
  # zstd tarball and booted with systemd-nspawn.
  debootstrap systemd-container zstd
  # promtool checks the alert rules and a scrape; the alerting test runs
  # Prometheus as a process of its own. Its service is never used.
  prometheus
  # The container image's test builds and runs it with podman as root: runc,
  # the runtime it names (crun would also meet podman's dependency),
  # slirp4netns for the container's network, and the CNI plugins podman's
  # network backend checks for at every command. Its base image is the
  # systemd test's bookworm root.
  podman runc slirp4netns containernetworking-plugins
  # podman kube play runs deploy/kubernetes/'s Deployment in a pod, whose
  # infra container is catatonit; the manifests are read with PyYAML.
  catatonit python3-yaml
)

case "${1:-}" in
  run) packages=("${run[@]}") ;;
  package) packages=("${run[@]}" "${package[@]}") ;;
  test) packages=("${run[@]}" "${package[@]}" "${test[@]}") ;;
  *) echo "usage: $0 run|package|test (SETUP_DRY_RUN=1: print the packages, install nothing)" >&2; exit 2 ;;
esac

if [[ ${SETUP_DRY_RUN:-0} != 0 ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  # Removed but not purged still has a status, of "deinstall ... config-files".
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == "install ok installed" ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The units enabled on this machine: the links in systemd's .wants and
# .requires folders, for the system and for every user.
enabled_links() {
  find /etc/systemd/system /etc/systemd/user -mindepth 2 -type l \
    \( -path '*.wants/*' -o -path '*.requires/*' \) 2>/dev/null | sort
}

# A package's maintainer scripts enable its units on a first install (nginx,
# prometheus, podman's socket, service and timer, ...), to start at the next
# boot. Those the install enabled are disabled again, and stopped should
# anything have started them: units the machine had enabled before stay as
# they were. Done on exit, so that an install that fails halfway leaves none
# enabled either.
disable_new_units() {
  local link unit units=() user_units=() left=()
  while IFS= read -r link; do
    unit="${link##*/}"
    case "$unit" in *.service | *.socket | *.timer | *.path) ;; *) continue ;; esac
    if ! command -v systemctl >/dev/null; then
      $sudo rm -f "$link"
    elif [[ $link == /etc/systemd/user/* ]]; then
      user_units+=("$unit")
    else
      units+=("$unit")
    fi
    left+=("$unit")
  done < <(comm -13 <(printf '%s\n' "${enabled_before[@]}") <(enabled_links))
  [ ${#left[@]} -gt 0 ] || return 0
  if [ ${#units[@]} -gt 0 ]; then
    # Not booted with systemd, systemctl edits the links alone.
    local now=()
    [ -d /run/systemd/system ] && now=(--now)
    $sudo systemctl disable --quiet "${now[@]}" "${units[@]}"
  fi
  [ ${#user_units[@]} -eq 0 ] || $sudo systemctl --global disable --quiet "${user_units[@]}"
  echo "setup: disabled what the install enabled: $(printf '%s\n' "${left[@]}" | sort -u | paste -sd ' ')" >&2
}

# Installing nginx or prometheus starts its system service (nginx's default
# site on port 80, Prometheus on 9090) unless invoke-rc.d's policy forbids it.
# A busy port would even fail the install. So, while we install, no service
# is started: the usual policy file is put in place for the duration, unless
# the machine already has one.
policy=/usr/sbin/policy-rc.d
own_policy=0
finish() {
  [ $own_policy -eq 0 ] || $sudo rm -f "$policy"
  disable_new_units
}
mapfile -t enabled_before < <(enabled_links)
trap finish EXIT
if [ ! -e "$policy" ]; then
  own_policy=1
  printf '#!/bin/sh\n# Temporary: scripts/setup.sh of quellmarsh-wsbridge\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi

echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
