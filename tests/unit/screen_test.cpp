// The screen as the grid holds it: the full layout after a redraw, the list
// panel's rows, the status field and the cursor's home on the typing line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "browse_dir.h"
#include "browser/browser.h"
#include "control/station.h"
#include "fake_host.h"
#include "platform/console.h"
#include "protocol/text.h"
#include "screen/screen.h"
#include "screen_read.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

std::string spaces(int n) { return std::string((size_t)n, ' '); }

// A list row: the name in 18 columns, then the size column and a space.
std::string list_row(const std::string& name18, const std::string& size) {
    return name18 + spaces(16 - (int)size.size()) + size + " ";
}

const std::string DIR_MARK = " <DIR> ";

class Layout : public BrowseDir {};

TEST_F(Layout, DrawScreenMatchesTheLayoutCellForCell) {
    ASSERT_EQ(mkdir("docs", 0755), 0);
    make_file("a.txt", 1234567);
    make_file("notes", 0);
    fake_host_setup();
    scan_directory();
    draw_screen();

    const std::vector<std::string> rows_in_list = {
        list_row("." + spaces(17), DIR_MARK),       list_row(".." + spaces(16), DIR_MARK),
        list_row("a.txt" + spaces(13), "1,234,567"), list_row("docs" + spaces(14), DIR_MARK),
        list_row("notes" + spaces(13), "0"),
    };
    std::vector<std::string> want(26, spaces(80));
    want[1] = spaces(14) + "Local disk:" + spaces(55);
    want[2] = " \u250C" + [] { std::string s; for (int i = 0; i < 35; i++) s += "\u2500"; return s; }() +
              "\u2510" + spaces(42);
    for (int r = 3; r <= 20; r++) {
        std::string inside = r - 3 < (int)rows_in_list.size() ? rows_in_list[(size_t)(r - 3)] : spaces(35);
        want[(size_t)r] = " \u2502" + inside + "\u2502" + spaces(42);
    }
    want[21] = " \u2514" + [] { std::string s; for (int i = 0; i < 35; i++) s += "\u2500"; return s; }() +
               "\u2518" + spaces(42);
    want[24] = "Send: " + spaces(74);
    for (int r = 1; r <= 25; r++) EXPECT_EQ(screen_row(r), want[(size_t)r]) << "row " << r;

    for (int r = 1; r <= 25; r++) {
        for (int c = 1; c <= 80; c++) {
            int bg = 1;
            if (r == 25 && c <= 79) bg = 7;
            if (r == 3 && c >= 3 && c <= 37) bg = 6;  // the highlight on the first entry
            ASSERT_EQ(cell_bg(c, r), bg) << "column " << c << " row " << r;
        }
    }
    for (int c = 15; c <= 25; c++) EXPECT_EQ(cell_fg(c, 1), 14) << c;
    for (int r = 2; r <= 21; r++) {
        EXPECT_EQ(cell_fg(2, r), 15) << r;
        EXPECT_EQ(cell_fg(38, r), 15) << r;
    }
    for (int c = 3; c <= 37; c++) EXPECT_EQ(cell_fg(c, 5), 15) << c;
    for (int c = 1; c <= 6; c++) EXPECT_EQ(cell_fg(c, 24), 15) << c;
    EXPECT_EQ(con.win_left, 1);
    EXPECT_EQ(con.win_top, 1);
    EXPECT_EQ(con.win_right, 80);
    EXPECT_EQ(con.win_bottom, 25);
}

// A list cut at 500 entries says how many there are in the frame's bottom
// edge; a whole one leaves the edge as it is.
TEST_F(Layout, AListCutAt500SaysSoInTheFramesBottomEdge) {
    fake_host_setup();
    struct Case {
        int files;  // the directory then lists these and "." and ".."
        std::string label;
    };
    const Case cases[] = {{498, ""}, {499, " 500 of 501 "}, {5002, " 500 of 5,004 "}};
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        for (; made < c.files; made++) make_file("f" + std::to_string(10000 + made), 0);
        scan_directory();
        draw_screen();
        std::string edge;
        for (int i = 0; i < 35 - (int)c.label.size() - (c.label.empty() ? 0 : 1); i++) edge += "\u2500";
        edge += c.label + (c.label.empty() ? "" : "\u2500");
        EXPECT_EQ(screen_row(21), " \u2514" + edge + "\u2518" + spaces(42));
        for (int col = 2; col <= 38; col++) {
            EXPECT_EQ(cell_fg(col, 21), 15) << col;
            EXPECT_EQ(cell_bg(col, 21), 1) << col;
        }
        EXPECT_EQ(screen_text(3, 20, 35), list_row("f" + std::to_string(10000 + 15) + spaces(12), "0"));
        EXPECT_EQ(con.cur_x, 38);  // the list's last row ends the drawing, as without the count
        EXPECT_EQ(con.cur_y, 20);
    }
}

class ListPanel : public ListTest {};

// A long name keeps its start and its end (the extension and what comes
// just before it), with the mark between.
TEST_F(ListPanel, LongNamesAreCutWithAMarkAndSizesStayInside) {
    std::string accents;  // "é" as a letter and a combining accent, 20 times
    for (int i = 0; i < 20; i++) accents += "e\xcc\x81";
    const struct {
        std::string name;
        int64_t size;
        std::string name_column;
    } cases[] = {
        {"exactly-18-chars.x", 1, "exactly-18-chars.x"},
        {"nineteen-chars.txt1", 1, "nineteen\u2026hars.txt1"},
        {"\u00e9t\u00e9-\u00e9t\u00e9-\u00e9t\u00e9-\u00e9t\u00e9-\u00e9t\u00e9.txt", 1,
         "\u00e9t\u00e9-\u00e9t\u00e9-\u2026\u00e9-\u00e9t\u00e9.txt"},
        {"\u00e9l\u00e8ve.txt", 1, "\u00e9l\u00e8ve.txt         "},
        // Wide characters take two columns each; one the cut would halve
        // gives way to a blank after the name.
        {"日本語.txt", 1, "日本語.txt        "},
        {"abcdefghijklmnop日本", 1, "abcdefgh\u2026lmnop日本"},
        {"日本語日本語日本語日本語", 1, "日本語日\u2026語日本語 "},
        // A combining accent joins its letter and takes no column.
        {"cafe\xcc\x81.txt", 1, "cafe\xcc\x81.txt" + spaces(10)},
        {accents, 1, accents.substr(0, 8 * 3) + "\u2026" + accents.substr(0, 9 * 3)},
    };
    fake_host_setup();
    std::vector<DirEntry> list;
    for (const auto& c : cases) list.push_back(make_entry(c.name.c_str(), c.size, 0x20));
    list.push_back(make_entry("huge", INT64_MAX, 0x20));
    list.push_back(make_entry("big", 5000000000LL, 0x20));
    set_entries(list);
    draw_list(&view, entries);

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int row = 3 + (int)i;
        EXPECT_EQ(screen_text(3, row, 35), list_row(cases[i].name_column, "1")) << cases[i].name;
        EXPECT_EQ(screen_text(38, row, 1), "\u2502") << cases[i].name;
    }
    EXPECT_EQ(screen_text(3, 12, 35), "huge     9,223,372,036,854,775,807 ");
    EXPECT_EQ(screen_text(38, 12, 1), "\u2502");
    EXPECT_EQ(screen_text(3, 13, 35), list_row("big" + spaces(15), "5,000,000,000"));
}

TEST_F(ListPanel, AnEmptyListDrawsNoRowEvenWithNothingSelected) {
    fake_host_setup();
    set_entries({});
    view.selected = -1;
    view.first = -1;
    draw_list(&view, entries);
    for (int r = 3; r <= 20; r++) {
        EXPECT_EQ(screen_text(3, r, 35), spaces(35)) << r;
        EXPECT_EQ(cell_bg(3, r), 1) << r;
    }
}

class StatusField : public ListTest {};

TEST_F(StatusField, WritesTheTextAndPutsTheCursorBackOnTheTypingLine) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Sending file...", "Sending file..."},
        {nullptr, "F1: Send file"},
        {"", ""},
    };
    for (const auto& c : cases) {
        fake_host_setup();
        set_entries({});
        draw_screen();
        strcpy(typed_text, "hello");
        show_status(c.text);
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(screen_text(1, 25, 80), " " + std::string(c.shown) + spaces(79 - (int)strlen(c.shown)));
        for (int col = 2; col <= 61; col++) {
            EXPECT_EQ(cell_fg(col, 25), 4) << col;
            EXPECT_EQ(cell_bg(col, 25), 7) << col;
        }
        EXPECT_EQ(cell_bg(1, 25), 7);
        EXPECT_EQ(cell_bg(79, 25), 7);
        EXPECT_EQ(cell_bg(80, 25), 1);
        EXPECT_EQ(con.cur_x, 12);
        EXPECT_EQ(con.cur_y, 24);
        EXPECT_EQ(con.fg, 14);
        EXPECT_EQ(con.bg, 1);
        EXPECT_EQ(screen_text(15, 1, 11), "Local disk:");
    }
}

TEST_F(StatusField, ATextLongerThanTheBarStopsBeforeTheLastCell) {
    fake_host_setup();
    set_entries({});
    draw_screen();
    std::string longer;
    for (int i = 0; i < 10; i++) longer += "0123456789";
    show_status(longer.c_str());
    EXPECT_EQ(screen_text(2, 25, 78), longer.substr(0, 77) + "\u2026");
    EXPECT_EQ(screen_text(80, 25, 1), " ");
    EXPECT_EQ(cell_bg(80, 25), 1);
    EXPECT_EQ(screen_text(15, 1, 11), "Local disk:") << "the screen scrolled";

    show_status("short");
    EXPECT_EQ(screen_text(1, 25, 80), " short" + spaces(74));
    for (int col = 1; col <= 79; col++) EXPECT_EQ(cell_bg(col, 25), 7) << col;
    EXPECT_EQ(cell_bg(80, 25), 1);
}

// A progress text repeated unchanged is not drawn again, but one that
// something else overwrote (a redrawn screen, a character typed over it) is,
// and either way the colours and the cursor end as a full draw leaves them.
TEST_F(StatusField, TheSameTextAgainStillShowsAfterTheFieldWasOverwritten) {
    set_entries({});
    draw_screen();
    strcpy(typed_text, "hi");
    show_status("Recieving: 47 Mb left");
    const std::string shown = " Recieving: 47 Mb left" + spaces(57);
    draw_screen();
    EXPECT_EQ(screen_text(1, 25, 80), spaces(79) + " ");
    show_status("Recieving: 47 Mb left");
    EXPECT_EQ(screen_text(1, 25, 80), shown + " ");
    con_goto(2, 25);
    con_textcolor(2);
    con_putch(U'X');
    show_status("Recieving: 47 Mb left");
    EXPECT_EQ(screen_text(1, 25, 80), shown + " ");
    EXPECT_EQ(cell_fg(2, 25), 4);
    con_textcolor(3);
    con_goto(40, 10);
    show_status("Recieving: 47 Mb left");
    EXPECT_EQ(screen_text(1, 25, 80), shown + " ");
    EXPECT_EQ(con.cur_x, 9);
    EXPECT_EQ(con.cur_y, 24);
    EXPECT_EQ(con.fg, 14);
    EXPECT_EQ(con.bg, 1);
}

class PlaceCursor : public ListTest {};

// A text longer than columns 7 to 79 shows its end, so the cursor is never
// beyond column 80.
TEST_F(PlaceCursor, GoesAfterTheTypedTextAndNeverLeavesTheRow) {
    const struct {
        int typed;
        int want_x, want_y;
    } cases[] = {
        {0, 7, 24},
        {73, 80, 24},
        {74, 80, 24},
        {79, 80, 24},
    };
    for (const auto& c : cases) {
        fake_host_setup();
        memset(typed_text, 'x', (size_t)c.typed);
        typed_text[c.typed] = 0;
        con_goto(5, 9);
        place_cursor();
        EXPECT_EQ(con.cur_x, c.want_x) << c.typed;
        EXPECT_EQ(con.cur_y, c.want_y) << c.typed;
    }
}

// A letter with a combining accent is one column on the typing line.
TEST_F(PlaceCursor, CombiningAccentsTakeNoColumnOnTheTypingLine) {
    fake_host_setup();
    typed_text[0] = 0;
    for (int i = 0; i < 26; i++) strcat(typed_text, "e\xcc\x81");  // 78 bytes, 26 columns
    place_cursor();
    EXPECT_EQ(con.cur_x, 7 + 26);
    draw_typed_line();
    EXPECT_EQ(screen_text(7, 24, 27), std::string(typed_text) + " ");
}

// A name of 200 characters in a status text or a text to the sender is cut in
// the middle, so that what follows it always shows: the size, the reason,
// "was not saved".
class LongNames : public TransferTest {
protected:
    const std::string q = std::string(200, 'Q');
    std::string cut(size_t head, size_t tail) { return q.substr(0, head) + "\u2026" + q.substr(0, tail); }
};

TEST_F(LongNames, TheSizeOfTheFileBeingReceivedShows) {
    fake_queue(msg_header(123456789, q));
    ASSERT_EQ(run_queue(), 1);
    EXPECT_EQ(status_bar(), "Recieving '" + cut(22, 22) + "' (123456789 bytes)...");
}

TEST_F(LongNames, TheReasonShowsHereAndWasNotSavedThere) {
    ASSERT_EQ(mkdir(q.c_str(), 0755), 0);
    queue_file(q, pattern(2500));
    ASSERT_EQ(run_queue(), 1);
    EXPECT_EQ(status_bar(), "Cannot receive '" + cut(22, 22) + "': Is a directory");
    std::string note = "'" + cut(54, 53) + "' was not saved: Is a directory";
    ASSERT_EQ(text_of(fake.sent.back()), note);

    // On the sender's screen the text takes the row above the message line
    // and the message line itself, whole.
    fake_queue_text(note);
    ASSERT_EQ(run_queue(), 1);
    EXPECT_EQ(screen_row(22), "MESSAGE: '" + cut(54, 14) + " ");
    EXPECT_EQ(screen_row(23), "         " + q.substr(0, 39) + "' was not saved: Is a directory ");
}

TEST_F(LongNames, BothNamesOfAReplacedFileAreCutAlike) {
    write_file(q, pattern(10));
    queue_file(q, pattern(2500));
    ASSERT_EQ(run_queue(), 1);
    EXPECT_EQ(status_bar(), "'" + cut(11, 11) + "' replaced; the old file is '" + cut(11, 11) + "~'");
}

TEST_F(LongNames, TheSenderSaysWhyItsFileWasNotSentCompletely) {
    write_file(q, pattern(3000));
    scan_directory();
    fake.on_send = [this](const Bytes& m) {
        if (m[0] == MSG_FILE_HEADER) {
            EXPECT_EQ(truncate(q.c_str(), 1500), 0);
        }
        if (m[0] == MSG_BLOCK) fake_queue(msg_ack());
    };
    ASSERT_EQ(press_f1_on_listed(q), 1);
    fake.on_send = nullptr;
    EXPECT_EQ(status_bar(), "'" + cut(15, 15) + "' not sent completely: it shrank while sending");
    EXPECT_EQ(text_of(fake.sent.back()), "'" + cut(57, 56) + "' was not sent completely");
}

class DrawBox : public ListTest {};

TEST_F(DrawBox, FillsExactlyItsCellsAndRefusesFramesThatWouldScroll) {
    fake_host_setup();
    EXPECT_EQ(draw_box(10, 5, 14, 8), 1);
    EXPECT_EQ(screen_text(9, 4, 7), spaces(7));
    EXPECT_EQ(screen_text(9, 5, 7), " \u250C\u2500\u2500\u2500\u2510 ");
    EXPECT_EQ(screen_text(9, 6, 7), " \u2502   \u2502 ");
    EXPECT_EQ(screen_text(9, 7, 7), " \u2502   \u2502 ");
    EXPECT_EQ(screen_text(9, 8, 7), " \u2514\u2500\u2500\u2500\u2518 ");
    EXPECT_EQ(screen_text(9, 9, 7), spaces(7));
    EXPECT_EQ(cell_bg(12, 6), 1);
    EXPECT_EQ(cell_bg(9, 6), 0);
    EXPECT_EQ(cell_fg(10, 5), 15);
    EXPECT_EQ(con.cur_x, 15);
    EXPECT_EQ(con.cur_y, 8);
    EXPECT_EQ(con.win_left, 1);
    EXPECT_EQ(con.win_bottom, 25);

    const int refused[][4] = {{1, 1, 80, 25}, {2, 3, 80, 25}, {5, 5, 5, 9}, {5, 5, 9, 5}, {0, 1, 5, 5}};
    for (const auto& b : refused) {
        fake_host_setup();
        con_goto(1, 1);
        con_printf("top");
        EXPECT_EQ(draw_box(b[0], b[1], b[2], b[3]), 0) << b[0] << "," << b[1] << "," << b[2] << "," << b[3];
        EXPECT_EQ(screen_text(1, 1, 3), "top");
        EXPECT_EQ(screen_text(80, 25, 1), " ");
    }
}

}  // namespace
}  // namespace korvel
