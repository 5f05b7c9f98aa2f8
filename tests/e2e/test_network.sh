#!/bin/bash
# The network link on 127.0.0.1, end to end: files cross both ways intact;
# garbage and a wrong code are refused on both sides without disturbing the
# listener, which then admits the right code; idle connections, garbage
# hellos and twelve wrong codes neither hold up nor end the wait; a code
# typed at the prompt, words completed by Tab (after one cut short, asked for
# again), or read from standard input joins, and no command line ever holds
# the code; a
# flood of idle connections from other addresses keeps neither the right
# station out nor the code off the listener's screen; a listener that never
# answers is given up on; a station killed in the middle of a file, sending
# or receiving, ends the other side as a lost link with nothing under the
# file's name; a receiver that cannot store (a file-size limit, a read-only
# directory) tells the sender and nothing hangs, a large file's part
# staying for the next copy to continue; a peer stopped with its
# socket still open is noticed through the missing heartbeats within 15
# seconds. Esc in the middle of a copy, on the sender with blocks waiting
# all along the path or on the receiver, ends the other side as by its Esc,
# never as a lost link; Esc on a sender whose receiver does not read gives
# the terminal back at once, and the receiver, once it reads again, still
# learns that the other station ended the run.
source "$(dirname "$0")/lib.sh" "$1" "$2"
SILENT_LISTENER=$(readlink -f "${3:-$(dirname "$VANTOR")/tests/silent_listener}")

LOST="^The run ended: the link to the other station was lost\.$"
LIVENESS_LIMIT=15

# listen NAME DIR [PREFIX]: a listener on a fresh port; sets PORT and CODE.
listen() {
    PORT=$(free_port) || return 1
    start_net "$1" "$2" "${3:-}" --listen "127.0.0.1:$PORT"
    wait_for "$1" "^Join code: " 10 || return 1
    CODE=$(screen "$1" | sed -n 's/^Join code: //p' | head -1)
    [ -n "$CODE" ]
}

# net_pair DIR_A DIR_B [PREFIX_A [PREFIX_B]]: A listens, B joins with the code.
net_pair() {
    listen A "$1" "${3:-}" || return 1
    start_net B "$2" "${4:-}" --connect "127.0.0.1:$PORT" --code "$CODE"
    wait_for A "Local disk:" 15 && wait_for B "Local disk:" 15
}

end_pair() {
    end_station A
    end_station B
}

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
within_limit() { [ "$1" -le $((LIVENESS_LIMIT * 1000)) ]; }
absent() { [ ! -e "$1" ]; }

# --- files both ways ----------------------------------------------------------------

D1="$E2E_ROOT/files-a" D2="$E2E_ROOT/files-b"
mkdir -p "$D1" "$D2"
for size in 0 1001 250000; do
    head -c "$size" /dev/urandom > "$D1/from-a-$size"
    head -c "$size" /dev/urandom > "$D2/from-b-$size"
done
check "a listener and a connector with its code link" net_pair "$D1" "$D2"
for size in 0 1001 250000; do
    check "$size bytes go from the listener to the connector intact" send A "$D1" "$D2" "from-a-$size"
    check "$size bytes go from the connector to the listener intact" send B "$D2" "$D1" "from-b-$size"
done
keys A "over the network"
keys A Enter
check "a typed line crosses" wait_for B "^MESSAGE: over the network" 5
keys B Escape
check "Esc on the connector ends the listener too" wait_for A "^The run ended: the other station ended it\.$" 5
check "the connector ends normally" wait_for B "^VANTOR-EXIT 0$" 5
end_pair

# --- refusals -------------------------------------------------------------------------

D3="$E2E_ROOT/refuse-a" D4="$E2E_ROOT/refuse-b"
mkdir -p "$D3" "$D4"
check "a listener waits with a code" listen A "$D3"
# Something that is not a station: a raw TCP client sending garbage.
garbage=$(timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT; printf 'GET / HTTP/1.0\r\n\r\n' >&3; cat <&3; echo CLOSED")
check "garbage is refused: the listener hangs up on it" test "$garbage" = "CLOSED"
check "the listener says what it refused and waits on" \
    wait_for A "refused 127\.0\.0\.1: it is not a station host; still waiting" 5
WRONG=$(mistyped "$CODE" 3)
start_net B "$D4" "" --connect "127.0.0.1:$PORT" --code "$WRONG"
check "a code with a mistyped word is refused on the joining side" \
    wait_for B "refused the join code; check it and try again" 10
check "the joining side ends with status 1" wait_for B "^VANTOR-EXIT 1$" 5
check "the listener refuses the wrong code and waits on" \
    wait_for A "refused a wrong join code from 127\.0\.0\.1; still waiting" 5
no_station() { ! station_pid "$1" >/dev/null; }
check "the wrong code never started a station" no_station A
end_station B
start_net B "$D4" "" --connect "127.0.0.1:$PORT" --code "not-a-code"
check "a code that cannot be one is refused before connecting" wait_for B "is not a join code" 5
end_station B
# Typed in capitals with blanks: still the right code.
start_net B "$D4" "" --connect "127.0.0.1:$PORT" --code "$(echo "$CODE" | tr 'a-z-' 'A-Z ')"
check "after all that the right code joins" wait_for B "Local disk:" 15
check "and the listener's station starts" wait_for A "Local disk:" 5
keys A Escape
check "the pair ends normally" wait_for B "^VANTOR-EXIT 0$" 5
end_pair

# --- the wait under attack ---------------------------------------------------------------

D5="$E2E_ROOT/attack-a" D6="$E2E_ROOT/attack-b"
mkdir -p "$D5" "$D6"
check "a listener for the attack" listen A "$D5"
CODE_FILE="$E2E_ROOT/code"
(umask 077 && printf '%s\n' "$CODE" > "$CODE_FILE")
# Four connections that never send a byte and ten that send a hello and then nothing.
held=()
for _ in 1 2 3 4; do
    exec {fd}<>"/dev/tcp/127.0.0.1/$PORT" && held+=("$fd")
done
for _ in $(seq 10); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$PORT" || continue
    held+=("$fd")
    { printf '\x2d\x00\x00\x00vantor net 1\x00'; head -c 32 /dev/urandom; } >&"$fd"
done
check "fourteen connections are held open against the listener" test "${#held[@]}" -eq 14
start_net B "$D6" "< $(printf '%q' "$CODE_FILE")" --connect "127.0.0.1:$PORT" --code-file -
check "the right connector (code on standard input) joins within a few seconds all the same" \
    wait_for B "Local disk:" 5
check "and the listener's station starts" wait_for A "Local disk:" 5
for fd in "${held[@]}"; do exec {fd}>&-; done
keys A Escape
check "that pair ends normally" wait_for B "^VANTOR-EXIT 0$" 5
end_pair

# Twelve wrong codes at once, then the right code typed at the prompt. All
# the while no process's command line may hold the code.
check "a listener for twelve wrong codes" listen A "$D5"
printf '%s\n%s\n' "$CODE" "${CODE//-/}" > "$E2E_ROOT/code-patterns"
scan_cmdlines() {
    while :; do
        grep -alF -f "$E2E_ROOT/code-patterns" /proc/[0-9]*/cmdline 2>/dev/null >> "$E2E_ROOT/code-seen"
        sleep 0.02
    done
}
: > "$E2E_ROOT/code-seen"
scan_cmdlines &
scanner=$!
WRONG=$(mistyped "$CODE" 4)
(umask 077 && printf '%s\n' "$WRONG" > "$E2E_ROOT/wrong")
# Each in a terminal of its own (vantor wants one for the station), all at once.
for i in $(seq 12); do
    cmd="$(printf '%q' "$VANTOR") --program $(printf '%q' "$KORVEL") --connect 127.0.0.1:$PORT"
    cmd+=" --code-file $(printf '%q' "$E2E_ROOT/wrong") 2> $(printf '%q' "$E2E_ROOT/wrong-$i.out")"
    cmd+="; echo \$? > $(printf '%q' "$E2E_ROOT/wrong-$i.tmp"); mv $(printf '%q' "$E2E_ROOT/wrong-$i.tmp") $(printf '%q' "$E2E_ROOT/wrong-$i.status"); exec sleep 3600"
    tm new-session -d -s "W$i" -x 80 -y 25 "bash -c $(printf '%q' "$cmd")"
done
twelve_ended() { [ "$(ls "$E2E_ROOT"/wrong-*.status 2>/dev/null | wc -l)" -eq 12 ]; }
wait_until 30 twelve_ended
refused=0
for i in $(seq 12); do
    [ "$(cat "$E2E_ROOT/wrong-$i.status" 2>/dev/null)" = 1 ] && grep -q "refused the join code" "$E2E_ROOT/wrong-$i.out" &&
        refused=$((refused + 1))
    end_station "W$i"
done
check "all twelve wrong codes are refused on the joining side" test "$refused" -eq 12
twelve_refusals() { [ "$(screen A | grep -c "refused a wrong join code from 127\.0\.0\.1; still waiting")" -eq 12 ]; }
check "the listener says it refused them and waits on" wait_until 5 twelve_refusals
check "no station started for them" no_station A
start_net B "$D6" "" --connect "127.0.0.1:$PORT"
check "without a code the connector asks for it" wait_for B "^Join code \(it does not show as you type\):" 10
# A code cut short is named in one line that fits the terminal, and asked for again.
printf '%s' "${CODE%-*}" > "$E2E_ROOT/typed"
tm load-buffer "$E2E_ROOT/typed"
tm paste-buffer -t B
keys B Enter
check "a code cut short is named on one line of the terminal" \
    wait_for B "^That is not a join code: four words from the join's word list\.$" 5
asked_twice() { [ "$(screen B | grep -c "^Join code (it does not show as you type):")" -eq 2 ]; }
check "and the code is asked for again" wait_until 5 asked_twice
check "nothing of what was typed shows" eval '! screen B | grep -qF "${CODE%-*}"'
type_code B "$CODE"
check "the code typed word by word with Tab joins after the twelve wrong ones" wait_for B "Local disk:" 15
check "and the listener's station starts" wait_for A "Local disk:" 5
kill "$scanner"
wait "$scanner" 2>/dev/null
check "no process's command line held the code" test ! -s "$E2E_ROOT/code-seen"
keys B Escape
check "the prompted pair ends normally" wait_for A "^VANTOR-EXIT 0$" 5
end_pair

chmod 644 "$CODE_FILE"
start_net B "$D6" "" --connect "127.0.0.1:$PORT" --code-file "$CODE_FILE"
check "a code file other users can read is refused" wait_for B "other users can read .*code: " 5
end_station B

# A machine that takes the connection and never answers.
SPORT=$(free_port)
"$SILENT_LISTENER" "$SPORT" > "$E2E_ROOT/silent.out" &
silent=$!
check "a silent listener listens" wait_until 5 grep -q listening "$E2E_ROOT/silent.out"
started=$(date +%s%N)
start_net B "$D6" "" --connect "127.0.0.1:$SPORT" --code "$CODE"
check "a silent listener is given up on with a clear line" \
    wait_for B "127\.0\.0\.1:$SPORT did not answer: is a vantor listening there\?" 12
took=$(ms_since "$started")
echo "info: the connector gave up on the silent listener after $took ms"
check "within 10 seconds" test "$took" -le 10000
check "and ends with status 1" wait_for B "^VANTOR-EXIT 1$" 5
kill "$silent"
end_station B

# --- a flood of connections ---------------------------------------------------------------

# Idle connections from four other addresses, 400 a second, while the right
# station comes over a path of 200 ms there and back: its join outlives many
# rounds of places, and it still gets through; the refusals never scroll the
# join code off the listener's screen.
FLOOD="$(dirname "$SILENT_LISTENER")/join_flood"
D11="$E2E_ROOT/flood-a" D12="$E2E_ROOT/flood-b"
mkdir -p "$D11" "$D12"
check "a listener for the flood" listen A "$D11"
PROXY_PORT=$(free_port)
"$FLOOD" "$PROXY_PORT" "$PORT" 100 400 60 4 > "$E2E_ROOT/flood.out" 2>&1 &
flooder=$!
flooded() { grep -q "^flooded 2000$" "$E2E_ROOT/flood.out"; }
check "2000 idle connections from 127.0.0.2-5 reach the listener" wait_until 30 flooded
code_shown() { screen A | grep -qx "Join code: $CODE"; }
check "the join code is still on the listener's screen" code_shown
start_net B "$D12" "" --connect "127.0.0.1:$PROXY_PORT" --code "$CODE"
check "the right station joins over the long path during the flood" wait_for B "Local disk:" 30
check "and the listener's station starts" wait_for A "Local disk:" 10
check "the flood was still going on" eval '! grep -q "^flood over$" "$E2E_ROOT/flood.out"'
keys B Escape
check "Esc ends the side that came over the long path" wait_for B "^VANTOR-EXIT 0$" 10
kill "$flooder"
wait "$flooder" 2>/dev/null
end_pair

# --- a station killed in the middle of a file -------------------------------------------

# killed_mid_file SENDER RECEIVER VICTIM: SENDER starts a long file; once it is
# under way the sender is frozen, VICTIM's korvel is killed, and the sender
# (unless it was the victim) goes on.
killed_mid_file() {
    local sender=$1 receiver=$2 victim=$3 survivor
    survivor=$([ "$victim" = A ] && echo B || echo A)
    local da="$E2E_ROOT/kill-$sender$victim-a" db="$E2E_ROOT/kill-$sender$victim-b"
    mkdir -p "$da" "$db"
    local from_dir=$da to_dir=$db
    [ "$sender" = B ] && { from_dir=$db; to_dir=$da; }
    make_long_file "$from_dir/big"
    check "pair for killing $victim ($sender sends)" net_pair "$da" "$db" || return
    select_entry "$sender" "$from_dir" big && keys "$sender" F1
    check "the file is under way" freeze_mid_file "$sender" "$receiver"
    check "the file is still arriving when $victim is killed" partial big "$to_dir"
    local pid
    pid=$(station_pid "$victim")
    check "$victim's station program is found" test -n "$pid"
    local started
    started=$(date +%s%N)
    kill -9 "$pid"
    thaw
    check "$survivor ends as a lost link when $victim is killed" wait_for "$survivor" "$LOST" $LIVENESS_LIMIT
    local took
    took=$(ms_since "$started")
    echo "info: $survivor ended $took ms after $victim was killed"
    check "$survivor ends within the liveness limit" within_limit "$took"
    check "$survivor's vantor ends with the lost link's status" wait_for "$survivor" "^VANTOR-EXIT 3$" 5
    check "no file appears under the received name" absent "$to_dir/big"
    check "what arrived stays under the temporary name" partial big "$to_dir"
    check "$victim's vantor says its station was killed" wait_for "$victim" "stopped by signal 9" 5
    check "$victim's terminal is given back" terminal_restored "$victim"
    end_pair
}
killed_mid_file A B B   # the receiver, the connector, is killed
killed_mid_file B A B   # the sender, the connector, is killed while the listener receives

# --- a receiver that cannot store ------------------------------------------------------------

# cannot_store DESCRIPTION PREFIX_B TAG SIZE: B receives a file of SIZE bytes it cannot keep.
cannot_store() {
    local what=$1 prefix=$2 da="$E2E_ROOT/store-$3-a" db="$E2E_ROOT/store-$3-b"
    mkdir -p "$da" "$db"
    head -c "$4" /dev/urandom > "$da/wide"
    [ "$3" = readonly ] && chmod 555 "$db"
    check "pair with a receiver that has $what" net_pair "$da" "$db" "" "$prefix" || return
    select_entry A "$da" wide && keys A F1
    check "$what: the sender is told on its message line" wait_for A "^MESSAGE: 'wide' was not saved" 60
    check "$what: the sender is ready again" wait_for A "F1: Send file|'wide' refused by the other station" 5
    check "$what: nothing is kept under the name" absent "$db/wide"
    if [ "$3" = fsize ]; then
        # A file of a million bytes or more keeps its marked part: sent again, it continues.
        check "$what: only the part stays, for the next copy" eval 'partial wide "$db" && [ "$(ls -A "$db" | wc -l)" = 1 ]'
    else
        check "$what: no temporary file is left" test -z "$(ls -A "$db")"
    fi
    keys A "still here?"
    keys A Enter
    check "$what: the receiver still answers" wait_for B "^MESSAGE: still here\?" 5
    keys B Escape
    check "$what: the pair ends normally" wait_for A "^VANTOR-EXIT 0$" 5
    end_pair
}
# ulimit -f counts KB: 2 MB leaves room for the station's memory (1088 KB) but not for the file.
cannot_store "a file-size limit" "ulimit -f 2048 &&" fsize 3000000
# Root writes into any directory, so as root the receiver runs as nobody,
# from copies of the programs that nobody can reach wherever the build lies.
if [ "$(id -u)" -eq 0 ]; then
    if programs_for_others 65534; then
        VANTOR=$OTHERS_VANTOR KORVEL=$OTHERS_KORVEL \
            cannot_store "a read-only directory" "setpriv --reuid=65534 --regid=65534 --clear-groups --" readonly 300000
    else
        echo "skipped: a read-only directory, as the receiver's user cannot reach the programs"
    fi
else
    cannot_store "a read-only directory" "" readonly 300000
fi

# A limit too small for the station's memory stops that side with a text, not a
# signal, before it connects: the listener never meets it and waits on.
D7="$E2E_ROOT/tiny-a" D8="$E2E_ROOT/tiny-b"
mkdir -p "$D7" "$D8"
check "a listener for a side with a tiny file-size limit" listen A "$D7"
start_net B "$D8" "ulimit -f 100 &&" --connect "127.0.0.1:$PORT" --code "$CODE"
check "a tiny file-size limit is named" wait_for B "file-size limit \\(ulimit -f\\) is too low: 1088 KB are needed" 10
check "that side ends with status 1" wait_for B "^VANTOR-EXIT 1$" 5
end_station B
start_net B "$D8" "" --connect "127.0.0.1:$PORT" --code "$CODE"
check "the listener was never met and the same code still joins" wait_for A "Local disk:" 15
keys A Escape
check "that pair ends normally" wait_for B "^VANTOR-EXIT 0$" 5
end_pair

# --- a peer whose machine vanishes ------------------------------------------------------------

D9="$E2E_ROOT/stop-a" D10="$E2E_ROOT/stop-b"
mkdir -p "$D9" "$D10"
check "pair for a stopped peer" net_pair "$D9" "$D10"
pid=$(station_pid B)
started=$(date +%s%N)
kill -STOP "$pid"
check "a peer stopped with its socket open is noticed as a lost link" wait_for A "$LOST" $((LIVENESS_LIMIT + 2))
took=$(ms_since "$started")
echo "info: the listener noticed the stopped peer after $took ms"
check "the stopped peer is noticed within the liveness limit" within_limit "$took"
check "and not before the heartbeats stopped for a while" test "$took" -ge 8000
kill -CONT "$pid"
check "the stopped peer, resumed, ends as a lost link too" wait_for B "$LOST" $((LIVENESS_LIMIT + 2))
check "the listener's vantor ends with the lost link's status" wait_for A "^VANTOR-EXIT 3$" 5
check "the resumed peer's vantor ends with the lost link's status" wait_for B "^VANTOR-EXIT 3$" 5
end_pair

# --- Esc in the middle of a streaming copy ----------------------------------------------------

# HOW WHO SENDER: see esc_in_pair.
for esc in "path_full A A" "path_full B B" "path_full A A" "path_full B A" "path_full A B" "mid_file B A"; do
    esc_in_pair net_pair $esc
done

# --- Esc on a sender whose receiver does not read ---------------------------------------------

D11="$E2E_ROOT/unread-a" D12="$E2E_ROOT/unread-b"
mkdir -p "$D11" "$D12"
make_long_file "$D11/big"
check "pair for a receiver that stops reading" net_pair "$D11" "$D12"
select_entry A "$D11" big && keys A F1
check "the file is under way" wait_for B "Recieving: [0-9]+ Mb left" 20
pid=$(station_pid B)
kill -STOP "$pid"
check "the stopped receiver's socket fills up" wait_until 8 rx_queue_full "$pid"
started=$(date +%s%N)
keys A Escape
check "Esc ends the sender although its receiver does not read" wait_for A "^VANTOR-EXIT 0$" 15
took=$(ms_since "$started")
echo "info: the sender's vantor ended $took ms after Esc"
check "the sender's terminal is back within 3 s of Esc" test "$took" -lt 3000
check "the sender says Esc was pressed there" wait_for A "^The run ended: Esc was pressed here\.$" 1
kill -CONT "$pid"
check "the receiver, resumed, reads the other station's Esc" wait_for B "^The run ended: the other station ended it\.$" 20
check "and its vantor ends with status 0" wait_for B "^VANTOR-EXIT 0$" 5
check "nothing is under the name being received" partial big "$D12"
end_pair

finish
