#!/usr/bin/env bash
# The program's folders are layers, ground to roof: a file may include its
# own folder and those below it, never one above. Prints every include that
# runs upward and fails if there is one.
set -euo pipefail
src=${1:?usage: layers_test.sh <src dir>}
layers=(base protocol http3 policy metrics transport websocket webtransport relay app)

rank() {
    local i
    for i in "${!layers[@]}"; do [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }; done
    echo "layers_test: folder $1 is in no layer" >&2
    exit 1
}

upward=0
checked=0
while IFS= read -r file; do
    from=${file#"$src"/}
    from=${from%%/*}
    from_rank=$(rank "$from")
    while IFS= read -r target; do
        to=${target%%/*}
        to_rank=$(rank "$to")
        checked=$((checked + 1))
        if ((to_rank > from_rank)); then
            echo "upward include: ${file#"$src"/} -> $target"
            upward=$((upward + 1))
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(find "$src" -mindepth 2 -name '*.[ch]pp' | sort)

((checked > 0)) || { echo "layers_test: no include found under $src" >&2; exit 1; }
echo "$checked includes checked, $upward upward"
((upward == 0))
