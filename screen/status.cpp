// The status field's texts: a plain one, one that names a file (the name cut
// in the middle as much as the field needs), and one said in the history
// too (the name whole there). A notice the user must get to read (a received
// file replaced an older one) stands until the next status text: the end of
// a send during which it came does not put "F1: Send file" over it. The
// field itself, and what it shows now, are the layout's (layout.cpp).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

static StandingLine notice;  // a notice the status field shows

int status_printf(const char* fmt, ...) {
    char text[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    notice.text.clear();
    return show_status(text);
}

int status_naming(const char* name, int times, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vtext_naming(STATUS_TEXT_COLS, name, times, fmt, ap);
    va_end(ap);
    notice.text.clear();
    return show_status(text.c_str());
}

// The field's text and the history's line from one format: the same
// sentence, the name cut for the field and whole in the history.
static int field_and_history(int kind, const char* name, int times, const char* fmt, va_list ap) {
    va_list whole;
    va_copy(whole, ap);
    std::string text = vtext_naming(STATUS_TEXT_COLS, name, times, fmt, ap);
    std::string line = vtext_naming(SIZE_MAX, name, times, fmt, whole);  // the history wraps whole names
    va_end(whole);
    show_status(text.c_str());
    companion_event(kind, "%s", line.c_str());
    return 1;
}

int status_said(int kind, const char* name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    field_and_history(kind, name, 1, fmt, ap);
    va_end(ap);
    notice.text.clear();
    return 1;
}

int status_notice(const char* name, int times, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    field_and_history(0, name, times, fmt, ap);
    va_end(ap);
    status_stands(&notice);
    return 1;
}

int status_idle() { return notice.text.empty() ? show_status(nullptr) : 1; }

int status_stands(StandingLine* line) {
    line->text = status_shown();
    return 1;
}

int status_show_standing(const StandingLine& line, const char* after) {
    if (line.text.empty()) return 0;
    if (!after[0]) return show_status(line.text.c_str());
    show_status((utf8_cut(line.text.c_str(), STATUS_TEXT_COLS - strlen(after), CUT_END) + after).c_str());
    return 1;
}

}  // namespace korvel
