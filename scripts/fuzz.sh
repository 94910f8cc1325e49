#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in their own build directory and
# runs each one for SECONDS (default 60), one after the other. Exits non-zero
# if any target found a crash, a sanitizer report, a leak or a slow input; the
# input that did it is left in build-fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# Targets: handshake, frame, upgrade_request, connection, frame_reader,
# exposure_options, proxy_header, h3_frames, h3_settings, qpack, capsules,
# wt_streams (default: all).
# New inputs accumulate in fuzz/corpus-work/<target>/ (not committed), so
# runs build on each other. A long run of one target, e.g. overnight:
#
#   scripts/fuzz.sh 28800 connection
#
# QM_FUZZ_TIMEOUT (seconds, default 10) is the slow-input limit; raise it when
# several fuzzers share a loaded machine, so starvation is not reported as a hang.
#
# To replay a reproducer: build-fuzz/fuzz/fuzz_<target> <file>. fuzz_connection
# puts itself in a network namespace of its own (only loopback), so nothing
# it does can reach another machine; it refuses to run where it cannot.
set -euo pipefail

seconds="${1:-60}"
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS [TARGET...]]" >&2; exit 2 ;; esac
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(handshake frame upgrade_request connection frame_reader exposure_options proxy_header
  h3_frames h3_settings qpack capsules wt_streams)
for t in "${targets[@]}"; do
  case "$t" in handshake | frame | upgrade_request | connection | frame_reader | exposure_options | proxy_header | \
    h3_frames | h3_settings | qpack | capsules | wt_streams) ;; *) echo "$0: unknown target $t" >&2; exit 2 ;; esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
work="$root/fuzz/corpus-work"   # grows while fuzzing; not committed

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DQM_TESTS=OFF >/dev/null
ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"

# Tokens that a byte-level mutator would take long to find.
dict="$build/handshake.dict"
cat >"$dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"\""
"\"v\""
"\"host\""
"\"login_port\""
"\"world_port\""
"null"
"true"
"false"
"\\u"
"\\ud83d\\ude00"
"\\udc00"
"\\ud800"
"-0"
"1e400"
"18446744073709551616"
"4294967296"
"65536"
"\x0a"
DICT

# The upgrade request's words, and the frame headers and hello that follow it.
http_dict="$build/http.dict"
cat >"$http_dict" <<'DICT'
"GET"
" HTTP/1.1\x0d\x0a"
" HTTP/1.0\x0d\x0a"
"\x0d\x0a"
"\x0d\x0a\x0d\x0a"
": "
","
"Host: "
"Connection: "
"Upgrade"
"keep-alive"
"Upgrade: "
"websocket"
"Sec-WebSocket-Key: "
"dGhlIHNhbXBsZSBub25jZQ=="
"Sec-WebSocket-Version: "
"13"
"Sec-WebSocket-Extensions: permessage-deflate"
"Sec-WebSocket-Protocol: "
"Content-Length: "
"Transfer-Encoding: chunked"
"\x81\x80\x00\x00\x00\x00"
"\x82\x80\x00\x00\x00\x00"
"\x88\x82\x00\x00\x00\x00\x03\xe8"
"\x89\x80\x00\x00\x00\x00"
"\x8a\x80\x00\x00\x00\x00"
"\x80\x80\x00\x00\x00\x00"
"\x01\x80\x00\x00\x00\x00"
"\xfe\x10\x04"
"\xff\x00\x00\x00\x00\x00\x01\x00\x00"
"\x23\x28"
"\x23\x29"
"{\"v\":1,\"host\":\"127.0.0.1\",\"login_port\":9000}"
"\"world_port\":9001"
"\"host\":\"localhost\""
DICT

# Client frame headers with an all-zero key (payload bytes then read as
# they are), close statuses and UTF-8 edges.
frames_dict="$build/frames.dict"
cat >"$frames_dict" <<'DICT'
"\x81\x80\x00\x00\x00\x00"
"\x82\x80\x00\x00\x00\x00"
"\x01\x80\x00\x00\x00\x00"
"\x00\x80\x00\x00\x00\x00"
"\x80\x80\x00\x00\x00\x00"
"\x88\x80\x00\x00\x00\x00"
"\x89\x80\x00\x00\x00\x00"
"\x8a\x80\x00\x00\x00\x00"
"\x82\xfe\x00\x7e\x00\x00\x00\x00"
"\x82\xff\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
"\x82\xff\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00"
"\x82\xff\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00"
"\x03\xe8"
"\x03\xf6"
"\x0b\xb8"
"\x13\x87"
"\x13\x88"
"\xe2\x82\xac"
"\xed\xa0\x80"
"\xf4\x8f\xbf\xbf"
"\xf4\x90\x80\x80"
"\xc0\xaf"
DICT

# --allow-target and --allow-origin values, and a scraper's request.
options_dict="$build/options.dict"
cat >"$options_dict" <<'DICT'
"["
"]"
"/"
":"
"-"
"::"
"::ffff:"
"0.0.0.0"
"255.255.255.255"
"/0"
"/32"
"/96"
"/128"
"65535"
"http://"
"https://"
"ws://"
"localhost"
":443"
":80"
"GET /metrics HTTP/1.1\x0d\x0a"
"HEAD /metrics?x HTTP/1.0\x0d\x0a"
"Host: "
"\x0d\x0a\x0d\x0a"
DICT

# PROXY headers of both versions, and forwarding header entries.
proxy_dict="$build/proxy.dict"
cat >"$proxy_dict" <<'DICT'
"PROXY "
"TCP4 "
"TCP6 "
"UNKNOWN"
"\x0d\x0a"
"\x0d\x0a\x0d\x0a\x00\x0d\x0aQUIT\x0a"
"\x20\x00\x00\x00"
"\x21\x11\x00\x0c"
"\x21\x21\x00\x24"
"\x21\x31"
"\x21\x12"
"192.0.2.1"
"10.0.0.1"
"2001:db8::1"
"::ffff:"
"65535"
" 443"
"for="
"For=\""
"\"[2001:db8::1]:4711\""
";proto=https"
";by="
", "
"unknown"
"_hidden"
":_p"
"\\"
"\x0a"
DICT

# HTTP/3's varints that WebTransport turns on: setting identifiers, frame,
# capsule and stream types, and a QPACK prefix with static references.
h3_dict="$build/h3.dict"
cat >"$h3_dict" <<'DICT'
"\x00\x00"
"\x04"
"\x07"
"\x08\x01"
"\x33\x01"
"\xab\x60\x37\x42"
"\xc0\x00\x00\x00\xc6\x71\x70\x6a"
"\x94\xe9\xcd\x29"
"\x40\x41"
"\x40\x54"
"\x68\x43"
"\x80\x00\x78\xae"
"\xcf\xd7\xc0"
"\x50"
"\x5f\x4b"
"\x27\x02:protocol"
"webtransport"
"\x10\x02"
"\xff\xff"
DICT

status=0
run() {
  local target="$1"; shift
  local artifacts="$build/artifacts/$target/"
  mkdir -p "$work/$target" "$artifacts"
  echo "== fuzz_$target for ${seconds}s" >&2
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout="${QM_FUZZ_TIMEOUT:-10}" -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$@" "$work/$target" "$root/fuzz/corpus/$target"; then
    echo "== fuzz_$target FAILED; see $artifacts" >&2
    status=1
  fi
}
for target in "${targets[@]}"; do
  case "$target" in
    handshake) run handshake -max_len=16384 -dict="$dict" ;;
    frame) run frame -max_len=8192 ;;
    upgrade_request) run upgrade_request -max_len=20000 -dict="$http_dict" ;;
    # Its log lines (every level on, so that their formatting runs too) go to
    # /dev/null; libFuzzer's and the sanitizers' reports still show.
    connection) run connection -max_len=20000 -dict="$http_dict" -close_fd_mask=2 ;;
    frame_reader) run frame_reader -max_len=4096 -dict="$frames_dict" ;;
    exposure_options) run exposure_options -max_len=9000 -dict="$options_dict" ;;
    # A version 2 header may fill the upgrade request's whole bound.
    proxy_header) run proxy_header -max_len=17000 -dict="$proxy_dict" ;;
    # Past the 8 KiB bound on a field section, and a few records long.
    h3_frames | h3_settings | qpack | capsules | wt_streams) run "$target" -max_len=12000 -dict="$h3_dict" ;;
  esac
done
exit "$status"
