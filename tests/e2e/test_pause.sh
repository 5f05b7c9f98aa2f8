#!/bin/bash
# A station that cannot run for a while keeps its link: the receiver's
# terminal is paused with Ctrl+S for 15 seconds in the middle of a copy (longer
# than the time after which a silent peer counts as lost), then Ctrl+Q lets it
# go on, and the copy completes intact with both stations still linked.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
# Far more than the streaming window and the sockets hold, so the copy is
# still under way when the receiver is paused.
head -c 200000000 /dev/urandom > "$DIR_A/paused"

start_pair || { echo "the stations did not start"; finish; exit 1; }
select_entry A "$DIR_A" paused
keys A F1
# The sender is frozen while Ctrl+S lands, so the copy is surely mid-file.
# The receiver is stopped too until its terminal has taken Ctrl+S (flow
# control, handled in the order the bytes come): a key sequence the station
# ignores, typed after it, is then waiting unread.
check "the copy is under way" freeze_mid_file A B
receiver=$(station_pid B)
kill -STOP "$receiver"
wait_until 5 stopped "$receiver"
keys B C-s
keys B -l $'\e[99~'
check "Ctrl+S has reached the receiver's terminal" wait_until 5 keys_waiting B 5
kill -CONT "$receiver"
thaw
sleep 15
check "after 15 s paused the receiver has not finished" partial paused "$DIR_B"
linked() { station_pid "$1" >/dev/null && ! screen "$1" | grep -q "The run ended"; }
check "the sender is still linked" linked A
check "the receiver is still linked" linked B
keys B C-q
check "after Ctrl+Q the copy completes intact" wait_until 240 arrived paused "$DIR_B" "$DIR_A"
check "the sender is back at its list" wait_for A "F1: Send file|Sent 'paused'" 10
keys A "still here"
keys A Enter
check "the link still carries a typed line" wait_for B "^MESSAGE: still here" 10

finish
