#!/usr/bin/env bash
# scripts/setup.sh's dry run: each mode prints its packages one a line, each
# mode holds the one before it, `run` (what make run installs) holds nothing
# that only the tests, the package or the benchmarks use, and a dry run or a
# bad mode touches nothing: every command that could install, enable or
# write is a stub here that records its call.
set -euo pipefail
setup=${1:?usage: modes_test.sh <scripts/setup.sh>}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stubs=$(mktemp -d)
trap '/bin/rm -rf "$stubs"' EXIT
for tool in apt-get apt dpkg dpkg-query sudo systemctl tee chmod rm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$stubs" >"$stubs/$tool"
  /bin/chmod +x "$stubs/$tool"
done

declare -A listed
for mode in run package test; do
  out=$(PATH="$stubs:$PATH" SETUP_DRY_RUN=1 bash "$setup" "$mode") || fail "$mode: the dry run exited $?"
  [[ -n $out ]] || fail "$mode: the dry run printed nothing"
  bad=$(grep -vxE '[a-z0-9][a-z0-9+.-]+' <<<"$out" || true)
  [[ -z $bad ]] || fail "$mode: lines that are not one package name: $(paste -sd '|' <<<"$bad")"
  twice=$(sort <<<"$out" | uniq -d)
  [[ -z $twice ]] || fail "$mode: listed twice: $twice"
  listed[$mode]=$(sort -u <<<"$out")
done

# Each mode holds the one before it.
for pair in run:package package:test; do
  small=${pair%%:*} big=${pair##*:}
  extra=$(comm -23 <(echo "${listed[$small]}") <(echo "${listed[$big]}"))
  [[ -z $extra ]] || fail "$small lists what $big does not: $(paste -sd ' ' <<<"$extra")"
done
[[ ${listed[run]} != "${listed[test]}" ]] || fail "run lists all that test does"

# Configuring and building the bridge needs none of these.
test_only='^(chromium.*|firefox.*|clang.*|libclang.*|llvm.*|podman|runc|slirp4netns|containernetworking-plugins|prometheus.*|nginx.*|libnginx.*|libgtest-dev|libgmock-dev|googletest|libbenchmark-dev|valgrind|strace|lintian|devscripts|debootstrap|systemd-container|help2man|file|nodejs|npm|vde-switch|vde-wirefilter|iputils-ping)$'
leaked=$(grep -E "$test_only" <<<"${listed[run]}" || true)
[[ -z $leaked ]] || fail "run installs what only the tests, the package or the benchmarks use: $(paste -sd ' ' <<<"$leaked")"
for needed in build-essential cmake ninja-build pkg-config libboost1.81-dev libfmt-dev libssl-dev libsystemd-dev \
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev; do
  grep -qx "$needed" <<<"${listed[run]}" || fail "run leaves out $needed, which the bridge's build needs"
done

# The browser tests run both browsers and find neither on their own.
for needed in chromium firefox-esr; do
  grep -qx "$needed" <<<"${listed[test]}" || fail "test leaves out $needed, which the browser tests run"
done

# No mode, or an unknown one: a usage line, exit 2, nothing on stdout.
for args in "" "tests"; do
  set +e
  out=$(PATH="$stubs:$PATH" bash "$setup" $args 2>"$stubs/err")
  rc=$?
  set -e
  [[ $rc -eq 2 ]] || fail "'setup.sh $args' exited $rc, not 2"
  [[ -z $out ]] || fail "'setup.sh $args' printed on stdout: $out"
  grep -q "usage:.*run|package|test" "$stubs/err" || fail "'setup.sh $args' gave no usage line"
done

if [[ -s $stubs/calls ]]; then
  fail "a dry run or a refused mode ran: $(cut -d' ' -f1 "$stubs/calls" | sort | uniq -c | paste -sd ',')"
fi

echo "modes: run ${listed[run]//$'\n'/ }"
((failures == 0))
