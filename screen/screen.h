// The fixed layout of the text screen: the full redraw, the status field,
// the cursor's home on the typing line, single-line frames, and the list
// panel that shows the browser's list.
#pragma once
#include <cstddef>
#include <string>

#include "browser/browser.h"

namespace korvel {

int draw_screen();
// The peer's line on the message line (row 23, or from row 22 when long),
// kept so that a full redraw between stations of this version draws it
// again; message_line_redraw is 1 when there was one to draw.
int message_line_show(const char* text);
int message_line_redraw();
int show_status(const char* text);  // null means "F1: Send file"
const char* status_shown();         // the text the field shows now
// The status field's texts (screen/status.cpp).
int status_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A status text that names a file: `name` fills the first `times` %s of fmt
// and is cut in the middle as much as the status bar needs (text_naming).
int status_naming(const char* name, int times, const char* fmt, ...);
// The same, with `name` the first %s, and said in the history too (a line of
// `kind`, companion.h), the name whole there.
int status_said(int kind, const char* name, const char* fmt, ...);
// A notice: said in the field and the history as status_said says it, and
// standing in the field until the next status text comes.
int status_notice(const char* name, int times, const char* fmt, ...);
int status_idle();  // "F1: Send file" back in the field, unless a notice stands there
// A line that stands: a status text the user must get to read. A batch's
// line about an entry (a refusal, a skip, a stop) is shown again in the
// field when the batch ends, whatever texts came between; a notice stays
// in the field until the next status text, and the end of a send does not
// put "F1: Send file" over it.
struct StandingLine {
    std::string text;  // the field's text when it came to stand; empty: none stands
};
int status_stands(StandingLine* line);  // the field's text now stands
// The line shown again, followed by `after` (a count for the batch's end;
// the line cut on a character's boundary to leave it room). 0 when none stands.
int status_show_standing(const StandingLine& line, const char* after);
int place_cursor();
enum { TYPED_COLS = 73 };  // the typing line's columns, 7 to 79
enum { STATUS_TEXT_COLS = 78 };  // a status text's columns, 2 to 79: the field and the bar after it
size_t typed_shown_from();  // where the part of typed_text the typing line shows begins
int draw_box(int x1, int y1, int x2, int y2);

// The list panel (screen/list.cpp): the browser's view drawn in its frame,
// and the keys that act on the list, shown.
int draw_list(ListView* v, DirEntry* list);
int move_selection(int key);  // draws the list when the key moved the highlight; 1 then
int enter_directory(DirEntry* entry);  // the screen redrawn, the status field saying why not

// F9's list of keys over the screen (screen/help.cpp) until help_hide puts
// the screen back cell for cell. Around anything else that draws while it is
// up: help_lift first (the screen under it back), help_drop after.
int help_show();
int help_up();
int help_hide();
int help_lift();
int help_drop();

// A question on the typing line (screen/prompt.cpp); the row is put back as
// it was when it closes. prompt_key gives one of these.
enum { PROMPT_TYPING = 0, PROMPT_ANSWERED = 1, PROMPT_LEFT = 2 };
int prompt_open(const char* label, size_t cap);  // cap: bytes of the answer
int prompt_up();
int prompt_key(int key);
const char* prompt_text();
int prompt_draw();    // drawn again (after a full redraw)
int prompt_cursor();  // the cursor after the answer; 0 when no prompt is up
int prompt_close();

}  // namespace korvel
