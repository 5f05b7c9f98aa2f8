#!/usr/bin/env python3
"""Reads a pane as `tmux capture-pane -p -e` gives it and prints either the
80x25 screen cell by cell with the colours in force (`grid`), so two runs can
be compared exactly, or the text beyond it (`panel`): each row's columns past
80 for rows 1 to 25, then every later row whole."""
import re
import sys

SGR = re.compile(r"\x1b\[([0-9;:]*)m")
OTHER = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[()][0-9A-B]|.)")


def rows_of(text):
    state = {}
    rows = []
    for line in text.split("\n"):
        cells = []
        i = 0
        while i < len(line):
            if line[i] == "\x1b":
                m = SGR.match(line, i)
                if m:
                    params = [p for p in re.split("[;:]", m.group(1))] or ["0"]
                    j = 0
                    while j < len(params):
                        p = int(params[j] or 0)
                        if p == 0:
                            state = {}
                        elif p in (38, 48) and j + 1 < len(params):
                            n = 3 if params[j + 1] == "5" else 5
                            state["fg" if p == 38 else "bg"] = ";".join(params[j:j + n])
                            j += n - 1
                        elif 30 <= p <= 37 or 90 <= p <= 97 or p == 39:
                            state["fg"] = str(p)
                        elif 40 <= p <= 47 or 100 <= p <= 107 or p == 49:
                            state["bg"] = str(p)
                        else:
                            state["a%d" % p] = "1"
                        j += 1
                    i = m.end()
                    continue
                m = OTHER.match(line, i)
                i = m.end() if m else i + 1
                continue
            cells.append((line[i], tuple(sorted(state.items()))))
            i += 1
        rows.append(cells)
    return rows


def main():
    mode = sys.argv[1]
    text = sys.stdin.read()
    if mode == "grid":
        rows = rows_of(text)
        for r in range(25):
            row = rows[r] if r < len(rows) else []
            for c in range(80):
                ch, attrs = row[c] if c < len(row) else (" ", ())
                print(r + 1, c + 1, repr(ch), attrs)
    else:
        for r, line in enumerate(text.split("\n")):
            print(line[80:] if r < 25 else line)


main()
