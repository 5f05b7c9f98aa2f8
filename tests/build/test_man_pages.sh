#!/bin/bash
# The manual pages: each renders without a warning from the formatter, and
# vantor(1) describes every option that `vantor --help` offers.
# Usage: test_man_pages.sh VANTOR MANDIR
set -u
VANTOR=$1
MANDIR=$2
failed=0

for page in "$MANDIR"/vantor.1 "$MANDIR"/korvel.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    if [ -z "$warnings" ]; then
        echo "ok: $(basename "$page") renders without warnings"
    else
        echo "FAILED: $(basename "$page") renders with warnings:"
        echo "$warnings"
        failed=1
    fi
done

# The options section, rendered as plain text.
options=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$MANDIR/vantor.1" 2>/dev/null | col -b |
    sed -n '/^OPTIONS/,/^[A-Z]/p')
for option in $("$VANTOR" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    if grep -Eq -- "^ +$option( |,|$)" <<<"$options"; then
        echo "ok: vantor(1) describes $option"
    else
        echo "FAILED: vantor --help offers $option, but vantor(1) has no entry for it"
        failed=1
    fi
done
exit $failed
