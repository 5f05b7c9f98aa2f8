// A question on the typing line (row 24): a label and what the user types
// after it, with Backspace, Enter to answer and Esc to leave it. The row as
// it was (the typed message line and all) is kept and put back when the
// prompt goes; the line being typed is not touched meanwhile.
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/key_codes.h"
#include "screen/screen.h"

namespace korvel {

enum { PROMPT_ROW = 24, PROMPT_LAST_COL = 76 };  // the typed line's own columns, 1 to 76

static Cell row_before[SCREEN_COLS];
static int up;
static std::string label, answer;
static size_t answer_cap;

int prompt_up() { return up; }
const char* prompt_text() { return answer.c_str(); }

int prompt_draw() {
    if (!up) return 0;
    int room = PROMPT_LAST_COL - (int)label.size();
    const char* shown = answer.c_str() + utf8_suffix_cols(answer.c_str(), (size_t)room - 1);
    con_goto(1, PROMPT_ROW);
    con_textcolor(15);
    con_background(1);
    con_printf("%s%s", label.c_str(), shown);
    for (int x = (int)utf8_columns(shown); x < room; x++) con_putch(U' ');
    con_background(1);
    con_textcolor(14);
    place_cursor();
    return 1;
}

int prompt_cursor() {
    if (!up) return 0;
    int room = PROMPT_LAST_COL - (int)label.size();
    const char* shown = answer.c_str() + utf8_suffix_cols(answer.c_str(), (size_t)room - 1);
    con_goto(1 + (int)label.size() + (int)utf8_columns(shown), PROMPT_ROW);
    return 1;
}

int prompt_open(const char* text, size_t cap) {
    memcpy(row_before, con.cells[PROMPT_ROW - 1], sizeof row_before);
    label = text;
    answer.clear();
    answer_cap = cap;
    up = 1;
    return prompt_draw();
}

int prompt_close() {
    if (!up) return 0;
    up = 0;
    memcpy(con.cells[PROMPT_ROW - 1], row_before, sizeof row_before);
    con.version++;
    place_cursor();
    return 1;
}

int prompt_key(int key) {
    if (key == KEY_ESC) return PROMPT_LEFT;
    if (key == KEY_ENTER) return PROMPT_ANSWERED;
    if (key == KEY_BACKSPACE || key == 127) {
        size_t n = answer.size();
        while (n > 0 && ((unsigned char)answer[n - 1] & 0xC0) == 0x80) n--;  // a character's last bytes
        if (n > 0) n--;
        answer.resize(n);
    } else if (((key >= 32 && key <= 126) || (key >= 0x80 && key <= 0xFF)) && answer.size() < answer_cap) {
        answer += (char)key;  // a typed character comes as its UTF-8 bytes
    } else {
        return PROMPT_TYPING;  // other keys do nothing here
    }
    prompt_draw();
    return PROMPT_TYPING;
}

}  // namespace korvel
