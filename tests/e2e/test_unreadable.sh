#!/bin/bash
# A station against a crafted peer on the local socket (crafted_peer.py): a
# block of a file it refused is dropped as the refusal said, and the run goes
# on; a message too long for the message area ends the run with exit status 5
# and a line that says what came; a block out of order still ends it with 4.
# A peer's links inside a folder are judged by the receiver itself: only the
# one that stays inside is made, nothing is written through a link, and a
# link at the top is refused.
source "$(dirname "$0")/lib.sh" "$1" "$2"

PEER="python3 $(dirname "$(readlink -f "$0")")/crafted_peer.py"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_B"
RUN=0

# scene NAME: the crafted peer waits with that scene; station B joins it.
scene() {
    RUN=$((RUN + 1))
    SOCK="$E2E_ROOT/peer$RUN.sock"
    LOG="$E2E_ROOT/peer$RUN.log"
    : > "$LOG"
    $PEER "$SOCK" "$1" "$LOG" > "$E2E_ROOT/peer$RUN.out" 2>&1 &
    PEER_PID=$!
    wait_until 10 test -S "$SOCK" || return 1
    end_station B
    start_station B "$DIR_B" --local "$SOCK"
    wait_until 10 grep -qx sent "$LOG"
}
peer_got() { grep -Eq -- "$1" "$LOG"; }
# The pane's text with lines that wrapped joined again.
joined_has() { tm capture-pane -p -J -t "$1" | grep -Eq -- "$2"; }
peer_done() { wait "$PEER_PID" 2>/dev/null; true; }

check "the refused-file scene starts" scene refused-block
check "the offer is refused" wait_until 10 peer_got "^8 [0-9]+ offer 1 verdict 3$"
check "the line after the file arrives" wait_for B "after the refused file" 10
check "the run goes on" test -z "$(screen B | grep VANTOR-EXIT)"
check "nothing is created for it" test -z "$(ls -A "$DIR_B")"
keys B Escape
check "Esc ends it as always" wait_for B "^VANTOR-EXIT 0$" 10
peer_done

check "the hostile-links scene starts" scene hostile-links
check "the run goes on after them" wait_for B "after the links" 10
answered() { peer_got "^8 [0-9]+ offer $1 verdict $2$"; }
check "the link inside is taken" wait_until 10 answered 2 1
check "the links leading out, absolute or holding a 0 are refused" eval 'answered 3 3 && answered 4 3 && answered 5 3'
check "the link of a file's name is taken, the file refused" eval 'answered 6 1 && answered 7 3'
check "the link at the top is refused" answered 8 3
check "only the link inside was made" \
    test "$(cd "$DIR_B" && find . -type l -printf '%P>%l\n' | sort)" = "$(printf '.t.korvel-part/f>g\n.t.korvel-part/ok>in')"
check "nothing was written through a link or outside" \
    eval 'test ! -e "$DIR_B/.t.korvel-part/g" -a ! -e "$E2E_ROOT/escape" -a ! -e /tmp/escape -a ! -e "$DIR_B/top"'
keys B Escape
check "Esc ends it" wait_for B "^VANTOR-EXIT 0$" 10
peer_done
rm -rf "$DIR_B" && mkdir -p "$DIR_B"

unreadable() {
    local name=$1 line=$2
    check "$name: the scene starts" scene "$name"
    check "$name: the run ends with status 5" wait_for B "^VANTOR-EXIT 5$" 20
    check "$name: the line says what came" \
        joined_has B "^The run ended: the other station sent something this version cannot read: $line\.$"
    check "$name: the terminal is restored" terminal_restored B
    peer_done
}
unreadable long-frame "a text message of 2000 bytes, more than 1024"
unreadable long-offer "an offer of 1025 bytes, more than 1024"
unreadable long-reason "an answer of 2019 bytes, more than 1024"

check "out-of-order: the scene starts" scene out-of-order
check "out-of-order: still status 4" wait_for B "^VANTOR-EXIT 4$" 20
check "out-of-order: and its line" wait_for B "^The run ended: blocks arrived out of order\.$" 5
peer_done

finish
