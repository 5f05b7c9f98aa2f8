#!/bin/bash
# F1 on an entry that has gone since the list was read: "File not found." in
# the status field, the list reread without it and nothing goes; of tagged
# entries, those still there go and the gone one leaves the list.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
printf gone > "$DIR_A/gone.txt"
printf one > "$DIR_A/t1.txt"
printf two > "$DIR_A/t2.txt"
printf stays > "$DIR_A/zz.txt"

start_pair || { echo "the stations did not start"; finish; exit 1; }
listed() { screen "$1" | grep -q "│$2 "; }

check "A highlights gone.txt" select_entry A "$DIR_A" gone.txt
rm "$DIR_A/gone.txt"
keys A F1
check "A says File not found." wait_for A "File not found\." 10
check "the list no longer holds it" wait_until 5 eval '! listed A gone.txt'
check "the other entries stay listed" listed A zz.txt
check "nothing arrived" test -z "$(ls -A "$DIR_B")"

check "A highlights t1.txt" select_entry A "$DIR_A" t1.txt
keys A Insert
check "A highlights t2.txt" select_entry A "$DIR_A" t2.txt
keys A Insert
rm "$DIR_A/t1.txt"
keys A F1
check "the tagged entry still there arrives" wait_until 20 arrived t2.txt "$DIR_B" "$DIR_A"
check "the gone one is not listed" wait_until 5 eval '! listed A t1.txt'
check "nothing of it arrived" test ! -e "$DIR_B/t1.txt"
keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
finish
