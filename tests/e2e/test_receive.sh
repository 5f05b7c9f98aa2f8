#!/bin/bash
# The receiving side between two real stations: a hundred leftovers of
# interrupted transfers do not keep a name from being received and are gone
# once it arrives whole; a file that shrinks while it is sent is stopped by the
# sender, and the receiver ends that transfer at once; a file arriving into a
# directory that is removed is refused at its next block, and the receiver
# lists the nearest directory above it that still exists.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B/inbox"
head -c 250000 /dev/urandom > "$DIR_A/doc"
make_long_file "$DIR_A/long"
make_long_file "$DIR_A/grow.bin" copy  # cut short while it is sent
printf part > "$DIR_B/.doc.korvel-part"
for i in $(seq 2 100); do printf part > "$DIR_B/.doc.korvel-part.$i"; done
printf other > "$DIR_B/.doc2.korvel-part"

start_pair || { echo "the stations did not start"; finish; exit 1; }

leftovers() { ls -A "$DIR_B" | grep -c '^\.doc\.korvel-part' || true; }
check "a hundred leftovers are there" test "$(leftovers)" -eq 100
check "the name is still received" send A "$DIR_A" "$DIR_B" doc
check "the leftovers of that name are gone" test "$(leftovers)" -eq 0
check "another name's leftover stays" test "$(cat "$DIR_B/.doc2.korvel-part")" = other

# grow.bin is cut to nothing while the sender is frozen in the middle of it:
# A stops and tells B, and B ends the transfer at once, not waiting for the
# rest, keeping what arrived under the temporary name.
title() { pane_info "$1" '#{pane_title}'; }
title_has() { [[ "$(title "$1")" == *"$2"* ]]; }
check "A highlights grow.bin" select_entry A "$DIR_A" grow.bin
keys A F1
check "grow.bin is arriving" freeze_mid_file A B
check "B's title says so" wait_until 5 title_has B " receiving grow.bin "
truncate -s 0 "$DIR_A/grow.bin"
thaw
check "A stops it" wait_for A "'grow.bin' not sent completely: it shrank while sending" 10
check "B ends it at once, saying why as A does" wait_for B "'grow.bin' not received completely: it shrank while sending" 20
check "B's title says it is idle" wait_until 5 title_has B " idle"
check "what arrived stays under the temporary name" partial grow.bin "$DIR_B"
check "grow.bin, now empty, arrives whole" send A "$DIR_A" "$DIR_B" grow.bin
check "and its leftover is gone" test "$(ls -A "$DIR_B" | grep -c '^\.grow\.bin\.korvel-part')" -eq 0

# B shows inbox, a long file starts to arrive there, the sender is frozen,
# inbox is removed with what arrived so far, and the sender goes on.
check "B highlights inbox" select_entry B "$DIR_B" inbox
keys B F1
inbox_shown() { ! screen B | grep -q "│doc "; }
check "B enters inbox" wait_until 5 inbox_shown
check "A highlights the long file" select_entry A "$DIR_A" long
keys A F1
check "the long file is arriving" freeze_mid_file A B
check "it arrives in inbox" partial long "$DIR_B/inbox"
rm -rf "$DIR_B/inbox"
thaw
check "the next block refuses it" wait_for B "Cannot receive 'long': its directory was removed" 10
check "B lists the directory above it" wait_for B "│doc +250,000 *│" 5
check "nothing of it is stored above" test ! -e "$DIR_B/long"
keys B Escape
check "Esc on B ends it" wait_for B "^VANTOR-EXIT 0$" 10
check "the sender ends cleanly" wait_for A "^VANTOR-EXIT 0$" 10

finish
