// The console rules the layout relies on: the window, the cursor, the colour
// pair in force, wrapping, scrolling, and what a cell shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "screen_read.h"

using namespace korvel;

namespace {

class ConsoleRules : public ::testing::Test {
protected:
    void SetUp() override {
        con_reset();
        con.screen_up = 0;
    }
    void TearDown() override {
        con.screen_up = 0;
        con_reset();
    }
};

TEST_F(ConsoleRules, WritesWrapAtTheWindowsRightEdge) {
    ASSERT_EQ(con_window(10, 5, 14, 7), 1);
    con_printf("abcdefg");
    EXPECT_EQ(screen_text(9, 5, 7), " abcde ");
    EXPECT_EQ(screen_text(9, 6, 7), " fg    ");
    EXPECT_EQ(con_where_x(), 3);
    EXPECT_EQ(con_where_y(), 2);
}

TEST_F(ConsoleRules, TheBottomRightCellScrollsTheWindow) {
    con_goto(1, 1);
    con_printf("top");
    con_goto(1, 25);
    con_printf("bottom");
    con_goto(80, 25);
    con_printf("x");
    EXPECT_EQ(screen_text(1, 24, 6), "bottom");
    EXPECT_EQ(screen_text(80, 24, 1), "x");
    EXPECT_EQ(screen_row(25), std::string(80, ' '));
    EXPECT_EQ(screen_text(1, 1, 3), "   ");
    EXPECT_EQ(con.cur_x, 1);
    EXPECT_EQ(con.cur_y, 25);
}

TEST_F(ConsoleRules, ScrollingStaysInsideTheWindowAndUsesThePairInForce) {
    con_goto(1, 4);
    con_printf("%s", std::string(80, '#').c_str());
    con_window(3, 2, 6, 3);
    con_background(4);
    con_printf("abcdefgh");  // fills the window; the last cell scrolls it
    EXPECT_EQ(screen_text(3, 2, 4), "efgh");
    EXPECT_EQ(screen_text(3, 3, 4), "    ");
    EXPECT_EQ(cell_bg(3, 3), 4);
    EXPECT_EQ(screen_text(1, 2, 2), "  ");
    EXPECT_EQ(screen_row(4), std::string(80, '#'));
}

TEST_F(ConsoleRules, MovesOutsideTheWindowAreIgnored) {
    con_window(10, 10, 20, 12);
    con_goto(2, 2);
    for (auto xy : {std::pair<int, int>{12, 1}, {1, 4}, {0, 1}, {1, 0}, {-3, 2}}) {
        EXPECT_EQ(con_goto(xy.first, xy.second), 0);
        EXPECT_EQ(con.cur_x, 11);
        EXPECT_EQ(con.cur_y, 11);
    }
    EXPECT_EQ(con_goto(11, 3), 1);
    EXPECT_EQ(con.cur_x, 20);
    EXPECT_EQ(con.cur_y, 12);
}

TEST_F(ConsoleRules, WindowsThatDoNotFitAreIgnored) {
    con_window(5, 5, 9, 9);
    const int bad[][4] = {{0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25}, {1, 1, 80, 26}, {6, 5, 5, 9}, {5, 9, 9, 8}};
    for (auto& w : bad) {
        EXPECT_EQ(con_window(w[0], w[1], w[2], w[3]), 0);
        EXPECT_EQ(con.win_left, 5);
        EXPECT_EQ(con.win_bottom, 9);
    }
    EXPECT_EQ(con_window(80, 25, 80, 25), 1);
    EXPECT_EQ(con.cur_x, 80);
    EXPECT_EQ(con.cur_y, 25);
}

TEST_F(ConsoleRules, ThePairInForceColoursWritesAndClears) {
    con_textcolor(14);
    con_background(1);
    con_printf("a");
    con_textcolor(15);  // keeps the background
    con_printf("b");
    con_background(6);  // keeps the text colour
    con_printf("c");
    EXPECT_EQ(cell_fg(1, 1), 14);
    EXPECT_EQ(cell_bg(1, 1), 1);
    EXPECT_EQ(cell_fg(2, 1), 15);
    EXPECT_EQ(cell_bg(2, 1), 1);
    EXPECT_EQ(cell_fg(3, 1), 15);
    EXPECT_EQ(cell_bg(3, 1), 6);
    con_window(2, 2, 3, 3);
    con_background(4);
    con_clear();
    EXPECT_EQ(cell_bg(2, 2), 4);
    EXPECT_EQ(cell_bg(3, 3), 4);
    EXPECT_EQ(cell_bg(4, 3), 0);
    EXPECT_EQ(con.cur_x, 2);
    EXPECT_EQ(con.cur_y, 2);
}

TEST_F(ConsoleRules, CellsHoldCharactersAndWideOnesTakeTwo) {
    struct {
        const char* text;
        std::u32string cells;
    } cases[] = {
        {"é", U"é"},
        {"a\xffz", U"a\uFFFDz"},
        {"\xc3", U"\uFFFD"},
        {"中x", std::u32string(U"中") + WIDE_TAIL + U"x"},
        {"\xF0\x9F\x98\x80", std::u32string(U"\U0001F600") + WIDE_TAIL},  // an emoji
        {"\x01\x1b\x7f", U"\u263A\u2190\u2302"},
        {"\xe2\x94\x8c", U"\u250C"},
    };
    for (auto& c : cases) {
        con_reset();
        con_printf("%s", c.text);
        std::u32string got;
        for (size_t i = 0; i < c.cells.size(); i++) got += con.cells[0][i].ch;
        EXPECT_EQ(got, c.cells) << c.text;
        EXPECT_EQ(con.cur_x, 1 + (int)c.cells.size()) << c.text;
    }
}

// A combining mark joins the cell of the character before it, as a terminal
// draws it, and takes no column; one with no character before it in its text,
// and the invisible format and direction controls, show as U+FFFD.
TEST_F(ConsoleRules, CombiningMarksJoinTheCellBeforeThem) {
    struct {
        const char* text;
        std::vector<std::u32string> cells;  // each cell's character and marks
    } cases[] = {
        {"cafe\xcc\x81", {U"c", U"a", U"f", U"e\u0301"}},
        {"e\xcc\x81\xcc\xa3x", {U"e\u0301\u0323", U"x"}},
        {"\xcc\x81x", {U"\uFFFD", U"x"}},
        {"中\xcc\x81x", {U"中\u0301", std::u32string(1, WIDE_TAIL), U"x"}},
        {"a\xe2\x80\x8b" "b", {U"a", U"\uFFFD", U"b"}},            // a zero width space
        {"a\xe2\x80\xae" "b", {U"a", U"\uFFFD", U"b"}},            // right-to-left override
        {"\x01\xcc\x81", {U"\u263A\u0301"}},
        {"o\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86|", {U"o\u0301\u0302\u0303\u0304", U"|"}},  // marks past CELL_MARKS are left out
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        con_reset();
        con_printf("%s", c.text);
        for (size_t i = 0; i < c.cells.size(); i++) {
            const Cell& cell = con.cells[0][i];
            std::u32string got(1, cell.ch);
            for (char32_t m : cell.marks)
                if (m) got += m;
            EXPECT_EQ(got, c.cells[i]) << "cell " << i;
        }
        EXPECT_EQ(con.cur_x, 1 + (int)c.cells.size());
        EXPECT_EQ(utf8_columns(c.text), c.cells.size());
    }
}

TEST_F(ConsoleRules, MarksStayWithTheirCharacterWhenMeasuredCutWrappedAndOverwritten) {
    con_printf("[%-6s][%.4s][%5s]", "cafe\xcc\x81", "cafe\xcc\x81s", "\xcc\x81" "ab");
    EXPECT_EQ(screen_text(1, 1, 21), "[cafe\u0301  ][cafe\u0301][  \uFFFDab]");
    EXPECT_EQ(utf8_prefix_cols("cafe\xcc\x81s", 4), 6u);
    EXPECT_EQ(utf8_suffix_cols("xe\xcc\x81", 1), 1u);

    // A mark after the window's last cell, and after the cell that scrolled it, joins that cell.
    con_window(1, 3, 4, 4);
    con_printf("abcde\xcc\x81");
    EXPECT_EQ(screen_text(1, 4, 4), "e\u0301   ");
    con_printf("fgh\xcc\x81");
    EXPECT_EQ(screen_text(1, 3, 4), "e\u0301fgh\u0301");
    EXPECT_EQ(screen_text(1, 4, 4), "    ");
    con_window(1, 1, 80, 25);

    // Writing over a cell takes its marks away.
    con_goto(1, 6);
    con_printf("e\xcc\x81");
    con_goto(1, 6);
    con_putch(U'x');
    EXPECT_EQ(screen_text(1, 6, 2), "x ");
    con_putch(U'\u0308');
    EXPECT_EQ(screen_text(1, 6, 2), "x\u0308 ");
    EXPECT_EQ(con.cur_x, 2);
}

// One way of cutting with "…", by display columns, for every place that cuts.
TEST_F(ConsoleRules, TextIsCutAtItsEndMiddleOrStartByColumns) {
    const std::string q(200, 'Q');
    struct {
        std::string text;
        size_t cols;
        int where;
        std::string cut;
    } cases[] = {
        {"abcdefghij", 10, CUT_MIDDLE, "abcdefghij"},
        {"abcdefghij", 5, CUT_END, "abcd\u2026"},
        {"abcdefghij", 5, CUT_START, "\u2026ghij"},
        {"abcdefghij", 5, CUT_MIDDLE, "ab\u2026ij"},
        {"abcdefghij", 6, CUT_MIDDLE, "abc\u2026ij"},
        {q, 9, CUT_MIDDLE, "QQQQ\u2026QQQQ"},
        {"日本語日本語", 6, CUT_MIDDLE, "日\u2026語"},  // a wide character is never halved
        {"日本語日本語", 6, CUT_END, "日本\u2026"},
        {"cafe\xcc\x81-cafe\xcc\x81", 5, CUT_MIDDLE, "ca\u2026fe\xcc\x81"},
        {"cafe\xcc\x81-cafe\xcc\x81", 5, CUT_END, "cafe\xcc\x81\u2026"},
        {"abc", 1, CUT_MIDDLE, "\u2026"},
        {"abc", 0, CUT_END, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " in " + std::to_string(c.cols));
        std::string got = utf8_cut(c.text.c_str(), c.cols, c.where);
        EXPECT_EQ(got, c.cut);
        EXPECT_LE(utf8_columns(got.c_str()), c.cols);
    }
}

// A text that names a file gives up columns from the middle of the name, and
// only from there, as far as NAME_MIN_COLS.
TEST_F(ConsoleRules, ATextNamingAFileCutsTheNameInTheMiddleToFit) {
    const std::string q(200, 'Q');
    struct {
        size_t cols;
        std::string name;
        int times;
        const char* fmt;
        const char* arg;
        std::string text;
    } cases[] = {
        {78, "a.txt", 1, "Cannot receive '%s': %s", "Is a directory", "Cannot receive 'a.txt': Is a directory"},
        {50, q, 1, "Cannot receive '%s': %s", "Is a directory",
         "Cannot receive '" + q.substr(0, 8) + "\u2026" + q.substr(0, 8) + "': Is a directory"},
        {40, "100%_sure_and_certain.txt", 1, "Cannot send '%s': %s", "too large",
         "Cannot send '100%_su\u2026ain.txt': too large"},
        {30, "100%_sure_and_certain.txt", 1, "Cannot send '%s': %s", "too large",
         "Cannot send '100%\u2026.txt': too large"},  // no shorter than 9 columns
        {20, "short", 1, "'%s' %s", "is a name of few columns", "'short' is a name of few columns"},
        {78, q.substr(0, 40), 2, "'%s' replaced; the old file is '%s~'%s", "",
         "'" + q.substr(0, 11) + "\u2026" + q.substr(0, 11) + "' replaced; the old file is '" + q.substr(0, 11) +
             "\u2026" + q.substr(0, 11) + "~'"},
        {60, "caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9", 1, "[%s] %s", "12 bytes",
         "[caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9] 12 bytes"},
        {20, "caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9", 1, "[%s] %s", "12 bytes",
         "[caf\xc3\xa9\u2026caf\xc3\xa9] 12 bytes"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_naming(c.cols, c.name.c_str(), c.times, c.fmt, c.arg), c.text);
    }
}

// The text as cells show it, for places that hand text to the terminal
// without the grid (the panel, the title).
TEST_F(ConsoleRules, ShownTextReplacesWhatATerminalWouldActOn) {
    struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain", "plain"},
        {"new\nline", "new\u25D9line"},
        {"a\x1b[31mb", "a\u2190[31mb"},
        {"st\x9c" "x", "st\uFFFDx"},        // a raw C1 byte
        {"st\xc2\x9c" "x", "st\uFFFDx"},   // the same as UTF-8 (U+009C)
        {"csi\xc2\x9b" "2J", "csi\uFFFD2J"},
        {"cafe\xcc\x81", "cafe\xcc\x81"},
        {"\xcc\x81", "\uFFFD"},
        {"\xe2\x80\xae" "txt", "\uFFFDtxt"},
        {"日本", "日本"},
    };
    for (auto& c : cases) EXPECT_EQ(utf8_shown(c.text), c.shown) << c.text;
}

// Writing over either half of a wide character blanks the other half; one
// that does not fit before the window's edge goes to the next row.
TEST_F(ConsoleRules, AWideCharacterIsNeverLeftHalf) {
    con_printf("ab中cd");
    con_goto(3, 1);
    con_putch(U'x');
    EXPECT_EQ(screen_text(1, 1, 6), "abx cd");
    con_goto(1, 2);
    con_printf("ab中cd");
    con_goto(4, 2);
    con_putch(U'y');
    EXPECT_EQ(screen_text(1, 2, 6), "ab ycd");
    con_goto(1, 3);
    con_printf("日本");
    con_goto(2, 3);
    con_printf("語");  // over the second half of one and the first of the other
    EXPECT_EQ(screen_text(1, 3, 6), " 語   ");
    EXPECT_EQ(con.cells[2][3].ch, U' ');
    con_goto(79, 4);
    con_printf("a日");
    EXPECT_EQ(screen_text(79, 4, 2), "a ");
    EXPECT_EQ(screen_text(1, 5, 3), "日 ");
    EXPECT_EQ(con.cur_x, 3);
    EXPECT_EQ(con.cur_y, 5);
}

TEST_F(ConsoleRules, TextWidthsCountDisplayColumns) {
    con_printf("[%-5s][%4s][%-3s]", "héé", "ü", "abcdé");
    EXPECT_EQ(screen_text(1, 1, 22), "[héé  ][   ü][abcdé]  ");
    con_goto(1, 2);
    con_printf("%ld|%03ld|%-4d|%%", 1234567L, 5L, 42);
    EXPECT_EQ(screen_text(1, 2, 16), "1234567|005|42  ");
    con_goto(1, 3);
    con_printf("[%-5s][%.3s]", "日本", "日本");  // a wide character past the precision is left out
    EXPECT_EQ(screen_text(1, 3, 12), "[日本 ][日] ");
    EXPECT_EQ(utf8_columns("日本語.txt"), 10u);
    EXPECT_EQ(utf8_prefix_cols("日本語.txt", 5), 6u);
}

TEST_F(ConsoleRules, PlainOutputGoesToTheGridOnlyWhileTheScreenIsUp) {
    testing::internal::CaptureStdout();
    con_stdout("before %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before 1\n");
    EXPECT_EQ(screen_row(1), std::string(80, ' '));

    con.screen_up = 1;
    con_background(1);
    con_clear();
    con_textcolor(4);
    con_goto(79, 25);
    testing::internal::CaptureStdout();
    con_stdout("ERR\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Teletype output keeps the cells' colours, wraps at column 80 and scrolls the screen.
    EXPECT_EQ(screen_text(78, 23, 3), " ER");  // written on row 25, scrolled up twice
    EXPECT_EQ(screen_text(1, 24, 1), "R");
    EXPECT_EQ(cell_fg(79, 23), 7);
    EXPECT_EQ(con.cur_x, 1);
    EXPECT_EQ(con.cur_y, 25);
}

TEST_F(ConsoleRules, ExtendedKeysReadAsZeroThenTheirScanCode) {
    con_flush_keys();
    con_push_key('a');
    con_push_key(359);
    con_push_key(0);
    con_push_key(256);
    EXPECT_TRUE(con_kbhit());
    EXPECT_EQ(con_getch(), 'a');
    EXPECT_EQ(con_getch(), 0);
    EXPECT_EQ(con_getch(), 59);
    EXPECT_FALSE(con_kbhit());
}

}  // namespace
