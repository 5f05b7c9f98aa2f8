#!/bin/bash
# Keys as a user presses them: a burst of 200 Downs and a paste of 400 bytes
# all apply, in order; Esc during a long send ends both stations at once,
# also behind 300 keys typed while the file was going; unknown escape
# sequences type nothing. Wide characters show as themselves in the list and
# in a text, and the frame stays where it is.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
make_long_file "$DIR_A/long"
for i in $(seq -w 0 249); do : > "$DIR_B/f$i"; done
: > "$DIR_A/日本語.txt"
: > "$DIR_A/日本語日本語日本語日本語.txt"

typing_line_is() { [ "$(screen_line "$1" 24 | sed 's/ *$//')" = "$2" ]; }
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# part_size DIR NAME: bytes of NAME's temporary file in DIR.
part_size() { stat -c %s "$1"/."$2".korvel-part* 2>/dev/null | head -1; }

start_pair || { echo "the stations did not start"; finish; exit 1; }

check "a wide-character name shows whole, the frame in its place" wait_for A "^ │日本語\.txt {23}0 │" 3
check "a wide-character name is cut in its middle, keeping its end" wait_for A "^ │日本語日…本語\.txt {16}0 │" 3
keys B -l "こんにちは, 世界"
keys B Enter
check "a text of wide characters shows as itself" wait_for A "^MESSAGE: こんにちは, 世界 *$" 5

# 200 Downs in one burst: "." and ".." come first, so the highlight ends on
# the 199th file (f198).
downs=()
for ((i = 0; i < 200; i++)); do downs+=(Down); done
keys B "${downs[@]}"
check "200 Downs in one burst all move the highlight" wait_until 5 highlight_on B f198

# 400 bytes in one paste: 20 groups of 9 letters, 9 Backspaces and a pair of
# their own, so the line left is the 20 pairs in order only if every byte
# arrived, in order.
paste="" want=""
for g in A B C D E F G H I J K L M N O P Q R S T; do
    paste+="abcdefghi"$'\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f'"$g${g,,}"
    want+="$g${g,,}"
done
check "the paste is 400 bytes" test "${#paste}" -eq 400
keys A -l "$paste"
keys A Enter
check "400 pasted bytes all arrive, in order" wait_for B "^MESSAGE: $want *$" 5

# 20 lines of 19 characters, each ended by Enter, in one paste: the last
# line arrives whole and nothing is left half typed.
lines=""
for ((i = 1; i <= 20; i++)); do lines+=$(printf 'pasted line %02d ....' "$i")$'\r'; done
check "the pasted lines are 400 bytes" test "${#lines}" -eq 400
keys A -l "$lines"
check "20 pasted lines: the last arrives whole" wait_for B "^MESSAGE: pasted line 20 \.\.\.\. *$" 5
check "20 pasted lines: nothing is left on the typing line" wait_until 3 typing_line_is A "Send:"

# Sequences no table knows type nothing; known ones still act.
keys A -l $'\e[99~\e[1;5A\eOX'
keys A -l "ok"
check "unknown sequences type nothing" wait_until 3 typing_line_is A "Send: ok"

# Esc during a long send: the sender is frozen once the file is going, 300
# keys and Esc are typed, and it is let go: the run ends on both sides.
select_entry A "$DIR_A" long || true
keys A F1
check "the long file is on its way" freeze_mid_file A B
keys A -l "$(printf 'k%.0s' $(seq 300))"
keys A Escape
check "the 300 keys and Esc wait in the frozen sender's terminal" wait_until 5 keys_waiting A 301
started=$(date +%s%N)
thaw A
check "Esc behind 300 keys ends the sending station" wait_for A "^VANTOR-EXIT 0$" 3
check "and the receiving station" wait_for B "^VANTOR-EXIT 0$" 3
echo "info: both stations ended $(ms_since "$started") ms after the sender went on"
check "the sending side says Esc ended it" wait_for A "^The run ended: Esc was pressed here\.$" 1
size=$(part_size "$DIR_B" long)
check "the send stopped long before the end of the file ($size bytes arrived)" test "${size:-0}" -lt "$LONG_FILE_SIZE"
end_station A
end_station B

# Esc during a long send, with nothing typed before it: streaming, and with
# both hosts in --stop-and-wait, where the sender waits in the socket for
# each acknowledgement.
for mode in "" --stop-and-wait; do
    end_station A
    end_station B
    rm -f "$DIR_B"/.long.korvel-part*
    how=${mode:-streaming}
    check "another pair starts ($how)" start_pair $mode
    select_entry A "$DIR_A" long || true
    keys A F1
    check "the long file is on its way again ($how)" freeze_mid_file A B
    keys A Escape
    check "Esc waits in the frozen sender's terminal ($how)" wait_until 5 keys_waiting A 1
    started=$(date +%s%N)
    thaw A
    check "Esc during a send ends the sending station ($how)" wait_for A "^VANTOR-EXIT 0$" 3
    check "and the receiving station ($how)" wait_for B "^VANTOR-EXIT 0$" 3
    echo "info: both stations ended $(ms_since "$started") ms after the sender went on"
    size=$(part_size "$DIR_B" long)
    check "the send stopped long before the end of the file ($size bytes arrived, $how)" test "${size:-0}" -lt "$LONG_FILE_SIZE"
done

finish
