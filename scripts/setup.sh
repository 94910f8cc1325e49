#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libfmt-dev libssl-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  chromium
  nginx openssl
  util-linux procps
  # The bench's counts: system calls per connection, instructions per round trip.
  strace valgrind
  # Network namespaces of the tests' own (ip netns, veth).
  iproute2
  # The package (make package) and its checks, which install it (hence its
  # dependency adduser) where nothing reaches the machine. The deployment
  # tests run nginx as a process of their own; the nginx service is never used.
  help2man file lintian man-db systemd adduser
  nginx libnginx-mod-stream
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

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Installing nginx or prometheus starts its system service (nginx's default
# site on port 80, Prometheus on 9090) unless invoke-rc.d's policy forbids it.
# The tests run processes of their own and never need those services; a busy
# port would even fail the install. So, while we install, no service is started: the usual policy file
# is put in place for the duration, unless the machine already has one.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '$sudo rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# Temporary: scripts/setup.sh of quellmarsh-wsbridge\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi

echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
