#!/bin/bash
# The folders' includes go one way, as the libraries in CMakeLists.txt are
# linked: each folder of the programs may include its own headers and those
# listed for it below, nothing else. A folder that is not listed has no place
# among the libraries yet and fails too, so a new one is placed on purpose.
# An entry is a folder (any of its headers) or one header.
# Usage: test_layers.sh SOURCE_DIR
set -u
SRC=$1
failed=0

declare -A may=(
    [platform]=""
    [link]="platform"
    [join]="platform link"
    [resident]="platform link protocol/wire.h"
    [browser]="platform"
    [screen]="platform browser control/station.h control/hostlink.h"
    [protocol]="platform browser screen control/station.h control/hostlink.h"
    [control]="platform browser screen protocol resident"
    [vantor]="platform link join resident/record.h"
)
# Not among the programs' libraries: they may use any of them.
outside=" tests bench cmake scripts man "

allowed() {  # folder, included path
    local entry
    for entry in ${may[$1]}; do
        if [ "$entry" = "${2%%/*}" ] || [ "$entry" = "$2" ]; then return 0; fi
    done
    return 1
}

for dir in "$SRC"/*/; do
    folder=$(basename "$dir")
    case "$outside" in *" $folder "*) continue ;; esac
    ls "$dir" | grep -qE '\.(cpp|h)$' || continue
    if [ -z "${may[$folder]+set}" ]; then
        echo "FAILED: $folder/ holds sources but has no place among the libraries"
        failed=1
        continue
    fi
    while IFS=: read -r file line text; do
        included=$(printf '%s' "$text" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/')
        case "$included" in */*) ;; *) continue ;; esac
        [ "${included%%/*}" = "$folder" ] && continue
        if ! allowed "$folder" "$included"; then
            echo "FAILED: ${file#"$SRC"/}:$line includes $included, against the one-way order"
            failed=1
        fi
    done < <(grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$dir"*.cpp "$dir"*.h 2>/dev/null)
done

[ $failed -eq 0 ] && echo "ok: every folder includes only what lies beneath it"
exit $failed
