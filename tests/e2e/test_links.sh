#!/bin/bash
# A project tree between two stations of this version: its hidden entries
# (.git with its objects and HEAD, .gitignore, .env) arrive, a link inside
# whose target stays inside arrives as the same link (a plain one and one
# that climbs with ".."), an absolute link and one that leads out of the
# folder do not arrive and both outcome lines count them; every folder keeps
# its time, and the links theirs. At the top a hidden folder is still refused.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
P="$DIR_A/proj"
mkdir -p "$P/.git/objects/ab" "$P/.git/refs/heads" "$P/src" "$P/include" "$DIR_A/.ssh" "$DIR_B"
printf 'ref: refs/heads/main\n' > "$P/.git/HEAD"
head -c 3000 /dev/urandom > "$P/.git/objects/ab/cdef0123456789"
head -c 40 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$P/.git/refs/heads/main"
printf 'build/\n*.o\n' > "$P/.gitignore"
printf 'TOKEN=not-for-the-list\n' > "$P/.env"
printf 'int main(void) { return 0; }\n' > "$P/src/main.c"
printf '#define UP 1\n' > "$P/include/up.h"
ln -s src/main.c "$P/main.c"
ln -s ../include/up.h "$P/src/up.h"
ln -s /etc/passwd "$P/passwd"
ln -s ../outside "$P/out"
printf 'key' > "$DIR_A/.ssh/id"
touch -h -d '2012-03-04 05:06:07' "$P/main.c" "$P/src/up.h"
touch -d '2009-01-02 03:04:05' "$P/.git/objects/ab" "$P/.git/refs/heads"
touch -d '2009-06-07 08:09:10' "$P/.git/objects" "$P/.git/refs"
touch -d '2010-01-01 00:00:00' "$P/.git" "$P/src" "$P/include"
touch -d '2011-11-11 11:11:11' "$P"

start_pair || { echo "the stations did not start"; finish; exit 1; }

# The tree as it should arrive: what is in it, and every folder's and link's
# time; the two links that do not stay inside left out.
listing() { (cd "$1" && find . ! -name passwd ! -name out -printf '%P %y %T@\n' | sort); }
select_entry A "$DIR_A" proj && keys A IC F1
check "the sender says what went, the two links counted" wait_for A "Sent 'proj': 7 files, .*; 2 left out" 60
check "the receiver says so too" wait_for B "Received 'proj': 7 files, .*; 2 left out" 10
check "the tree arrives equal, links as links" diff -r --no-dereference -x passwd -x out "$P" "$DIR_B/proj"
check "its hidden entries are among them" cmp "$P/.git/objects/ab/cdef0123456789" "$DIR_B/proj/.git/objects/ab/cdef0123456789"
check "the link inside is the same link" test "$(readlink "$DIR_B/proj/main.c")" = src/main.c
check "and the one that climbs with '..'" test "$(readlink "$DIR_B/proj/src/up.h")" = ../include/up.h
check "it reads what it names there" cmp "$P/include/up.h" "$DIR_B/proj/src/up.h"
check "every folder keeps its time" test "$(stat -c %Y "$DIR_B/proj/.git/objects")" = "$(date -d '2009-06-07 08:09:10' +%s)"
check "and so does the top folder" test "$(stat -c %Y "$DIR_B/proj")" = "$(date -d '2011-11-11 11:11:11' +%s)"
check "all the times, folders and links, are the sender's" test "$(listing "$P")" = "$(listing "$DIR_B/proj")"
check "the absolute link did not arrive" test ! -e "$DIR_B/proj/passwd" -a ! -L "$DIR_B/proj/passwd"
check "nor the one leading out" test ! -L "$DIR_B/proj/out"
check "no temporary folder is left" test -z "$(ls -A "$DIR_B" | grep korvel-part)"

# Sent again, the tree updates the copy there: its links, already there as
# made, are taken as they are, and nothing is refused.
select_entry A "$DIR_A" proj && keys A IC F1
check "sent again, the copy there is updated" wait_for B "Updated 'proj': " 60
check "the sender says so too" wait_for A "Updated 'proj': " 10
check "nothing was refused" eval '! screen B | grep -q "refused" && ! screen A | grep -q "refused"'
check "the links are still the same links" test "$(readlink "$DIR_B/proj/main.c")" = src/main.c -a "$(readlink "$DIR_B/proj/src/up.h")" = ../include/up.h
check "the tree is still equal" diff -r --no-dereference -x passwd -x out "$P" "$DIR_B/proj"

# A hidden folder at the top is refused whole, as it always was.
select_entry A "$DIR_A" .ssh && keys A IC F1
check "a hidden folder at the top is refused" wait_for B "Cannot receive '.ssh': has a component starting with" 20
check "and the sender says so" wait_for A "Not sent: has a component starting with" 10
check "nothing of it is made" test -z "$(ls -A "$DIR_B" | grep ssh)"
keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
finish
