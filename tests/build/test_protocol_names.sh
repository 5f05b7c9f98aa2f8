#!/bin/bash
# protocol/ is laid out one header per source file, each source's exports
# named for it (as protocol/README.md lists them), so that a name says where
# it is defined and a header says what its file owns:
# - every protocol/NAME.cpp has protocol/NAME.h, which opens with a comment;
# - every header but the message table (wire.h) and the hash step's two
#   variants (check_update.h) belongs to a source of its name;
# - every function a source exports begins with one of its names below.
# Usage: test_protocol_names.sh SOURCE_DIR
set -u
DIR=$1/protocol
failed=0

# The names each file's exports may begin with: its own name first, then
# the system's own names that stay as they are.
declare -A names=(
    [batch_receive]="batch_receive_"
    [batch_send]="batch_send_"
    [check]="check_ hash_"
    [check_update_plain]="check_update"
    [check_update_x86]="check_update"
    [data]="send_data receive_data"
    [holes]="hole_"
    [messages]="build_ read_ msg_"
    [paths]="paths_"
    [receive]="receive_ start_receive"
    [resume]="resume_"
    [send]="send_ wait_for_ack"
    [send_queue]="send_queue_"
    [squeeze]="squeeze_"
    [text]="type_key draw_typed_line show_text_message"
)
header_only=" wire check_update "

for src in "$DIR"/*.cpp; do
    base=$(basename "$src" .cpp)
    if [ -z "${names[$base]+set}" ]; then
        echo "FAILED: protocol/$base.cpp has no names listed here"
        failed=1
        continue
    fi
    case "$base" in
        check_update_*) ;;  # both variants of check_update.h
        *)
            if [ ! -f "$DIR/$base.h" ]; then
                echo "FAILED: protocol/$base.cpp has no header protocol/$base.h"
                failed=1
            elif ! head -1 "$DIR/$base.h" | grep -q '^// '; then
                echo "FAILED: protocol/$base.h does not open with what its file owns"
                failed=1
            fi
            ;;
    esac
    # A function defined at the file's top level and not static: its name
    # is the word before the first "(" of a line that opens it.
    while IFS=: read -r line text; do
        fn=$(printf '%s' "$text" | sed -E 's/^[^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/')
        ok=0
        for prefix in ${names[$base]}; do
            case "$fn" in "$prefix"*) ok=1 ;; esac
        done
        if [ $ok -eq 0 ]; then
            echo "FAILED: protocol/$base.cpp:$line exports $fn, not named for its file (${names[$base]})"
            failed=1
        fi
    done < <(grep -nE '^[A-Za-z][^;=]*[A-Za-z0-9_]\(' "$src" | grep -vE '^[0-9]+:(static|namespace|struct|enum|class) ' |
             grep -vE '\); *(//.*)?$')
done

for h in "$DIR"/*.h; do
    base=$(basename "$h" .h)
    case "$header_only" in *" $base "*) continue ;; esac
    if [ ! -f "$DIR/$base.cpp" ]; then
        echo "FAILED: protocol/$base.h belongs to no source of its name"
        failed=1
    fi
done

[ $failed -eq 0 ] && echo "ok: one header per source in protocol/, its exports named for it"
exit $failed
