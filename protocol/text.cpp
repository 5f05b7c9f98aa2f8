// Text messages: the line the user types on row 24, sent whole by Enter, and
// the peer's line shown on row 23. Keys reach the line one byte at a time, a
// typed non-ASCII character as its UTF-8 bytes; a character joins the line
// only whole, and Backspace takes a whole character back.
#include <cstring>
#include <string>

#include "control/hostlink.h"
#include "platform/key_codes.h"
#include "control/station.h"
#include "platform/console.h"
#include "protocol/messages.h"
#include "protocol/receive.h"
#include "protocol/send.h"
#include "protocol/text.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

enum { TYPED_MAX = 79 };  // bytes of typed_text before its closing 0

static char pending[4];  // the bytes of a character still being typed
static int pending_have, pending_need;

static int append_bytes(const char* bytes, int n) {
    size_t len = strlen(typed_text);
    if (len + (size_t)n > TYPED_MAX) return 0;
    memcpy(typed_text + len, bytes, (size_t)n);
    typed_text[len + (size_t)n] = 0;
    return 1;
}

static int drop_last_character() {
    size_t len = strlen(typed_text);
    if (len == 0) return 0;
    do len--;
    while (len > 0 && ((unsigned char)typed_text[len] & 0xC0) == 0x80);
    typed_text[len] = 0;
    return 1;
}

static int send_typed_line() {
    send_text(typed_text);
    typed_text[0] = 0;
    return 1;
}

// A byte of 0x80 or above: a lead byte starts a character, continuation bytes
// complete it; a stray or invalid byte is ignored.
static int type_byte(int b) {
    if ((b & 0xC0) == 0x80) {
        if (pending_need == 0) return 0;
        pending[pending_have++] = (char)b;
        if (pending_have < pending_need) return 1;
        pending_need = 0;
        return append_bytes(pending, pending_have);
    }
    pending_need = utf8_lead_length((unsigned char)b);  // b is a byte: 0x80 to 0xFF
    pending_have = 0;
    if (pending_need) pending[pending_have++] = (char)b;
    return 1;
}

int type_key(int key) {
    if (key >= 0x80 && key <= 0xFF) return type_byte(key);
    pending_need = 0;  // anything else ends a character left half typed
    if (key == KEY_BACKSPACE || key == 127) return drop_last_character();
    if (key == KEY_ENTER) return send_typed_line();
    if (key < 32 || key > 126) return 0;  // other control characters and extended keys
    char c = (char)key;
    return append_bytes(&c, 1);
}

// Up to 70 columns the line is padded to column 76; a longer one shows its
// end, up to column 79 (the screen's layout keeps the cursor after it).
static int typed_drawn_cols = 70;

int draw_typed_line() {
    const char* shown = typed_text + typed_shown_from();
    con_goto(7, 24);
    con_textcolor(15);
    con_background(1);
    con_printf("%-70s", shown);
    int cols = (int)utf8_columns(shown);
    if (cols < 70) cols = 70;
    for (int x = cols; x < typed_drawn_cols; x++) con_putch(U' ');  // what a longer line left
    typed_drawn_cols = cols;
    place_cursor();
    return 1;
}

// The text is read up to its closing 0 within the received message. One of
// up to 70 columns is shown on row 23; a longer one begins on row 22, the
// blank row above, and goes on on row 23 under its first character, so the
// typing line and the status bar are never written over. What passes the
// two rows is cut with a mark. A text that stops the file being received
// is shown like any other, and then ends that transfer.
int show_text_message() {
    char text[MSG_AREA_SIZE];
    read_text(msg_area, msg_length, text, sizeof text);
    companion_event(CE_TEXT_RECEIVED, "%s", text);
    message_line_show(text);
    place_cursor();
    receive_given_up();
    return 1;
}

}  // namespace korvel
