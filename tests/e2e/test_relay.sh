#!/bin/bash
# Two stations that meet through a transit relay on 127.0.0.1 (the Debian
# relay, started here and stopped at the end), neither holding a listening
# socket: files cross both ways intact; a stranger who saw the token and
# sends garbage does not end the wait, and the right station then joins; a
# code whose first word (the one naming the meeting) is wrong never meets the
# other side and both give up with a line that says so; one with a mistyped
# secret word, typed at the prompt, meets it and is refused on both sides,
# and the right code typed then joins; the relay killed in the
# middle of a file ends both sides as a lost link with nothing under the
# file's name; a relay where the other side never comes, and one that cannot
# be reached, each end with their line; Esc in the middle of a copy, on
# either side, ends the other through the relay as by its Esc.
source "$(dirname "$0")/lib.sh" "$1" "$2"

LOST="^The run ended: the link to the other station was lost\.$"
RELAY_PID=""

# start_relay: a relay on a fresh port of 127.0.0.1; sets RPORT and RELAY_PID.
start_relay() {
    command -v twistd3 >/dev/null || { echo "--- twistd3 is missing: run scripts/deps.sh"; return 1; }
    RPORT=$(free_port) || return 1
    twistd3 -n --pidfile= transitrelay "--port=tcp:$RPORT:interface=127.0.0.1" \
        > "$E2E_ROOT/relay-$RPORT.log" 2>&1 &
    RELAY_PID=$!
    relay_listens() { grep -q "$(printf '0100007F:%04X 00000000:0000 0A' "$RPORT")" /proc/net/tcp; }
    wait_until 20 relay_listens || { cat "$E2E_ROOT/relay-$RPORT.log"; return 1; }
}
stop_relay() {
    [ -n "$RELAY_PID" ] && kill -9 "$RELAY_PID" 2>/dev/null && wait "$RELAY_PID" 2>/dev/null
    RELAY_PID=""
}
trap 'stop_relay; e2e_cleanup' EXIT

# relay_pair DIR_A DIR_B: A waits through the relay, B joins with the code
# read from a file; sets CODE.
relay_pair() {
    start_net A "$1" "" --listen --relay "127.0.0.1:$RPORT"
    wait_for A "^Join code: " 10 || return 1
    CODE=$(screen A | sed -n 's/^Join code: //p' | head -1)
    (umask 077 && printf '%s\n' "$CODE" > "$E2E_ROOT/code")
    start_net B "$2" "" --connect --relay "127.0.0.1:$RPORT" --code-file "$E2E_ROOT/code"
    wait_for A "Local disk:" 15 && wait_for B "Local disk:" 15
}
end_pair() {
    end_station A
    end_station B
}

# no_listening_socket NAME: neither the pane's vantor nor its station holds a listening TCP socket.
no_listening_socket() {
    local vantor korvel pid inode
    vantor=$(child_named "$(pane_info "$1" '#{pane_pid}')" vantor) || return 1
    korvel=$(child_named "$vantor" korvel) || return 1
    for pid in "$vantor" "$korvel"; do
        for inode in $(ls -l /proc/"$pid"/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p'); do
            if awk -v i="$inode" '$4 == "0A" && $10 == i { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6; then
                echo "--- $1: pid $pid listens on socket $inode"
                return 1
            fi
        done
    done
}

check "a relay starts on 127.0.0.1" start_relay

# --- files both ways ------------------------------------------------------------------------

D1="$E2E_ROOT/files-a" D2="$E2E_ROOT/files-b"
mkdir -p "$D1" "$D2"
head -c 250000 /dev/urandom > "$D1/from-a"
head -c 250000 /dev/urandom > "$D2/from-b"
check "both sides meet through the relay and link" relay_pair "$D1" "$D2"
check "the waiting side holds no listening socket" no_listening_socket A
check "the joining side holds no listening socket" no_listening_socket B
check "a file goes from the --listen side through the relay intact" send A "$D1" "$D2" from-a
check "a file goes from the --connect side through the relay intact" send B "$D2" "$D1" from-b
keys B Escape
check "Esc ends the other side through the relay" wait_for A "^The run ended: the other station ended it\.$" 5
check "the --listen side was station 1" wait_for A "^Linked as station 1\.$" 2
check "the joining side ends normally" wait_for B "^VANTOR-EXIT 0$" 5
end_pair

# --- a stranger who saw the token ----------------------------------------------------------------

# relay_token CODE: the token both sides present to the relay for CODE, as
# anyone who watches a leg to the relay reads it: it needs only the first word.
relay_token() {
    python3 -c '
import hashlib, sys
meeting = sys.argv[1].lower().split("-")[0]
key = hashlib.blake2b(b"vantor meeting 1\0" + meeting.encode(), digest_size=32).digest()
print(hashlib.blake2b(b"vantor relay token 2\0", key=key, digest_size=32).hexdigest())' "$1"
}

# fake_join TOKEN: pairs with the waiting side under TOKEN, sends garbage and
# reads until the other side hangs up; prints what the relay answered and "closed".
fake_join() {
    timeout 20 bash -c '
        exec 3<>"/dev/tcp/127.0.0.1/$1"
        printf "please relay %s for side 0123456789abcdef\n" "$2" >&3
        read -r answer <&3
        echo "$answer"
        printf "GET / HTTP/1.0\r\n\r\n" >&3
        cat <&3 >/dev/null
        echo closed' _ "$RPORT" "$1"
}

D7="$E2E_ROOT/token-a" D8="$E2E_ROOT/token-b"
mkdir -p "$D7" "$D8"
start_net A "$D7" "" --listen --relay "127.0.0.1:$RPORT"
check "a side waits at the relay" wait_for A "^Join code: " 10
CODE=$(screen A | sed -n 's/^Join code: //p' | head -1)
faked=$(fake_join "$(relay_token "${CODE%%-*}")")
check "a stranger with the token is paired and then hung up on" test "$faked" = $'ok\nclosed'
check "the waiting side refuses what came through the relay and waits there again" \
    wait_for A "^vantor: what came through the relay is not a station host; waiting there again$" 10
check "and it has not ended" eval '! screen A | grep -q "^VANTOR-EXIT"'
(umask 077 && printf '%s\n' "$CODE" > "$E2E_ROOT/code")
start_net B "$D8" "" --connect --relay "127.0.0.1:$RPORT" --code-file "$E2E_ROOT/code"
check "the right station then joins through the relay" wait_for B "Local disk:" 15
check "and the waiting side's station starts" wait_for A "Local disk:" 10
keys B Escape
check "that pair ends normally on the joining side" wait_for B "^VANTOR-EXIT 0$" 10
end_pair

# --- a wrong code, and a relay where nobody comes -----------------------------------------------

D3="$E2E_ROOT/wrong-a" D4="$E2E_ROOT/wrong-b"
mkdir -p "$D3" "$D4"
start_net A "$D3" "VANTOR_RELAY_WAIT=4" --listen --relay "127.0.0.1:$RPORT"
check "a side waits at the relay with a countdown" wait_for A "Waiting at the relay for the other station: 0:0[1-4] left" 10
CODE=$(screen A | sed -n 's/^Join code: //p' | head -1)
WRONG=$(mistyped "$CODE" 1)
start_net B "$D4" "VANTOR_RELAY_WAIT=4" --connect --relay "127.0.0.1:$RPORT" --code "$WRONG"
GIVE_UP="nobody came to the relay at 127\.0\.0\.1:$RPORT within 0:04; giving up"
check "a wrong first word never meets the waiting side: it gives up" wait_for A "$GIVE_UP" 10
check "and so does the side with the wrong first word" wait_for B "$GIVE_UP" 10
check "the waiting side ends with status 1" wait_for A "^VANTOR-EXIT 1$" 5
check "the joining side ends with status 1" wait_for B "^VANTOR-EXIT 1$" 5
check "no station started on either side" eval '! screen A | grep -q "Linked as" && ! screen B | grep -q "Linked as"'
end_pair

# A mistyped secret word, typed at the prompt: the sides meet, the join is
# refused on both, the waiting side waits at the relay again, and the right
# code typed then joins.
D9="$E2E_ROOT/typed-a" D10="$E2E_ROOT/typed-b"
mkdir -p "$D9" "$D10"
start_net A "$D9" "" --listen --relay "127.0.0.1:$RPORT"
check "a side waits at the relay for typed codes" wait_for A "^Join code: " 10
CODE=$(screen A | sed -n 's/^Join code: //p' | head -1)
start_net B "$D10" "" --connect --relay "127.0.0.1:$RPORT"
check "the joining side asks for the code" wait_for B "^Join code \(it does not show as you type\):" 10
type_code B "$(mistyped "$CODE" 2)"
# (the line is longer than the terminal is wide)
check "a mistyped secret word meets the other side and is refused there" \
    wait_for B "through the relay at 127\.0\.0\.1:$RPORT\) refused the" 15
check "that joining side ends with status 1" wait_for B "^VANTOR-EXIT 1$" 5
check "the waiting side refuses it and waits at the relay again" \
    wait_for A "^vantor: refused a wrong join code through the relay; waiting there again$" 10
end_station B
start_net B "$D10" "" --connect --relay "127.0.0.1:$RPORT"
check "the joining side asks again" wait_for B "^Join code \(it does not show as you type\):" 10
type_code B "$CODE"
check "the right code typed then joins through the relay" wait_for B "Local disk:" 15
check "and the waiting side's station starts" wait_for A "Local disk:" 10
keys B Escape
check "the typed pair ends normally" wait_for A "^VANTOR-EXIT 0$" 10
end_pair

FREE=$(free_port)
start_net B "$D4" "" --connect --relay "127.0.0.1:$FREE" --code "$WRONG"
check "a relay that cannot be reached is named" \
    wait_for B "cannot reach the relay 127\.0\.0\.1:$FREE: Connection refused" 10
check "and that side ends with status 1" wait_for B "^VANTOR-EXIT 1$" 5
end_station B

# --- the relay killed in the middle of a file ------------------------------------------------------

D5="$E2E_ROOT/kill-a" D6="$E2E_ROOT/kill-b"
mkdir -p "$D5" "$D6"
make_long_file "$D5/big"
check "a pair for killing the relay" relay_pair "$D5" "$D6"
select_entry A "$D5" big && keys A F1
check "the file is under way through the relay, and its sender frozen" freeze_mid_file A B
check "only the temporary file is there" partial big "$D6"
stop_relay
thaw
check "the sender ends as a lost link when the relay dies" wait_for A "$LOST" 20
check "the receiver ends as a lost link when the relay dies" wait_for B "$LOST" 20
check "no file appears under the received name" test ! -e "$D6/big"
check "both vantors end with the lost link's status" eval 'wait_for A "^VANTOR-EXIT 3$" 5 && wait_for B "^VANTOR-EXIT 3$" 5'
end_pair

# --- Esc in the middle of a streaming copy through the relay ---------------------------------------

check "a relay starts again after the one killed" start_relay

# HOW WHO SENDER: see esc_in_pair.
for esc in "path_full A A" "path_full B B" "path_full B A" "path_full A B" "mid_file B A"; do
    esc_in_pair relay_pair $esc
done

finish
