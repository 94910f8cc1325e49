#!/usr/bin/env bash
# The README's usage block is the binary's --help, verbatim: the block that
# follows the "## Usage" heading, between its code fences. Prints the
# difference and fails if they differ.
set -euo pipefail
readme=${1:?usage: readme_usage_test.sh <README.md> <binary>}
binary=${2:?usage: readme_usage_test.sh <README.md> <binary>}

block=$(mktemp)
help=$(mktemp)
trap 'rm -f "$block" "$help"' EXIT

# The first fenced block after the heading; a missing heading or fence is an
# error of its own rather than an empty block.
awk '
    /^## Usage$/ { in_section = 1; next }
    in_section && /^## / { exit }
    in_section && /^```/ { if (in_block) { found = 1; exit } in_block = 1; next }
    in_block { print }
    END { exit found ? 0 : 1 }
' "$readme" >"$block" || { echo "readme_usage_test: no fenced block under '## Usage' in $readme" >&2; exit 1; }

NO_COLOR=1 "$binary" --help >"$help"

if ! diff -u --label "README.md usage block" --label "$(basename "$binary") --help" "$block" "$help"; then
    echo "readme_usage_test: the README's usage block differs from --help; paste the help text into it" >&2
    exit 1
fi
