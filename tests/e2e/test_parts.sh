#!/bin/bash
# Parts and temporary folders are the station's own, in a directory that
# every account may write (1777, as /tmp): another account (nobody) plants a
# temporary folder and a part with a mark that fits the file about to come,
# and tries a hard link to one of the receiving user's files under a part's
# name. The folder and the file arrive whole under other temporary names and
# take their names as this user's, what was planted stays as it was, the
# receiver's history says so, and the file has the sender's bits.
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"
export PANE_COLS=160 PANE_ROWS=40

if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
    echo "skipped: planting as another account needs root, setpriv and the account nobody"
    exit 0
fi
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
tm new-session -d -s keep "sleep 3600"

chmod 755 "$E2E_ROOT"  # nobody reaches the shared directory in it
DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A/tree" "$DIR_B"
chmod 1777 "$DIR_B"
head -c 1500000 /dev/urandom > "$DIR_A/big"
chmod 0640 "$DIR_A/big"
for n in 1 2 3; do head -c 5000 /dev/urandom > "$DIR_A/tree/f$n"; done
touch -d '2020-02-02 02:02:02.5' "$DIR_A/big"
BIG_MTIME=$(stat -c %Y "$DIR_A/big")

# What nobody leaves: a folder under the folder's temporary name, and the
# first 500,000 bytes of big under its part's name, marked as a part of it.
as_nobody mkdir -m 755 "$DIR_B/.tree.korvel-part"
as_nobody sh -c "echo planted > '$DIR_B/.tree.korvel-part/f1'"
head -c 500000 "$DIR_A/big" > "$E2E_ROOT/head"
as_nobody cp "$E2E_ROOT/head" "$DIR_B/.big.korvel-part"
as_nobody /usr/bin/python3 -c '
import os, struct, sys
os.setxattr(sys.argv[1], "user.korvel.source", struct.pack("<qqi", 1500000, int(sys.argv[2]), 500000000))
' "$DIR_B/.big.korvel-part" "$BIG_MTIME"
PLANTED_SUM=$(md5sum < "$DIR_B/.big.korvel-part")
marked() { /usr/bin/python3 -c 'import os, sys; os.getxattr(sys.argv[1], "user.korvel.source")' "$1" 2>/dev/null; }
check "nobody's part carries the mark of the file to come" marked "$DIR_B/.big.korvel-part"

panel_shows() { screen "$1" | $CELLS panel | tr '\n' ' ' | tr -s ' ' | grep -F -- "$2" >/dev/null; }
owned_by() { [ "$(stat -c %U "$1")" = "$2" ]; }
folder_arrived() {
    for n in 1 2 3; do arrived "tree/f$n" "$DIR_B" "$DIR_A" || return 1; done
}

check "the stations start" start_pair
check "the folder arrives" eval 'select_entry A "$DIR_A" tree && keys A IC F1 && wait_until 60 folder_arrived'
check "the folder is the receiving user's" owned_by "$DIR_B/tree" root
check "the planted folder stays as it was" eval 'owned_by "$DIR_B/.tree.korvel-part" nobody && [ "$(cat "$DIR_B/.tree.korvel-part/f1")" = planted ]'
check "the receiver says it left it" panel_shows B "'.tree.korvel-part' is not this station's own"
wait_for A "Sent 'tree'" 10
check "the file arrives whole" send A "$DIR_A" "$DIR_B" big
check "it is not resumed from what nobody left" eval '! panel_shows B "Resuming"'
check "the planted part stays as it was" eval 'owned_by "$DIR_B/.big.korvel-part" nobody && [ "$(md5sum < "$DIR_B/.big.korvel-part")" = "$PLANTED_SUM" ]'
check "the file is the receiving user's, with the sender's bits" eval 'owned_by "$DIR_B/big" root && [ "$(stat -c %a "$DIR_B/big")" = 640 ]'
check "nothing else is left under a temporary name" eval '[ "$(ls -A "$DIR_B" | grep -c korvel-part)" = 2 ]'

# A hard link to the receiving user's file under a part's name: the system
# may forbid nobody to make it (fs.protected_hardlinks).
echo keep > "$DIR_A/linked"
echo victim > "$E2E_ROOT/victim"
touch -d '2020-02-02 02:02:02.5' "$DIR_A/linked"
if as_nobody ln "$E2E_ROOT/victim" "$DIR_B/.linked.korvel-part" 2>/dev/null; then
    check "a file arrives beside a planted hard link" send A "$DIR_A" "$DIR_B" linked
    check "the linked file is not written" eval '[ "$(cat "$E2E_ROOT/victim")" = victim ]'
else
    echo "skipped: a hard link planted by nobody (the system forbids it: protected_hardlinks)"
fi
end_station A
end_station B
finish
