// The companion panel's content as data: the lines it would show for a given
// directory, highlighted entry, transfers and history, with scripted clocks,
// and the lines the station's own transfers and texts leave in its history.
#include <sys/time.h>
#include <utime.h>

#include "browse_dir.h"
#include "platform/key_codes.h"
#include "protocol/data.h"
#include "screen/companion.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

int64_t fake_now;
const int64_t WALL_AT_ZERO = 1700000000000;  // 2023-11-14 22:13:20 UTC
int64_t scripted_clock() { return fake_now; }
int64_t scripted_wall() { return WALL_AT_ZERO + fake_now; }

// A scripted clock and UTC, so that times of day are known.
struct ScriptedTime {
    std::string old_tz;
    int had_tz = 0;
    void start() {
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        old_tz = tz ? tz : "";
        setenv("TZ", "UTC", 1);
        tzset();
        companion_reset();
        fake_now = 0;
        companion_clock = scripted_clock;
        companion_wall = scripted_wall;
    }
    void stop() {
        companion_reset();
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

std::vector<std::string> panel(int cols, int rows, std::string* title = nullptr) {
    std::vector<PanelLine> lines;
    companion_lines(cols, rows, &lines, title);
    std::vector<std::string> out;
    for (const PanelLine& l : lines) out.push_back(l.text);
    return out;
}

// The rows under a heading of a panel with headings, without their one-column indent.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& heading) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < lines.size() && lines[i] != heading) i++;
    for (i++; i < lines.size() && !lines[i].empty() && lines[i][0] == ' '; i++) out.push_back(lines[i].substr(1));
    return out;
}

size_t columns(const std::string& s) { return utf8_columns(s.c_str()); }

class Companion : public BrowseDir {
protected:
    ScriptedTime clock;
    void SetUp() override {
        BrowseDir::SetUp();
        clock.start();
    }
    void TearDown() override {
        clock.stop();
        BrowseDir::TearDown();
    }
};

TEST_F(Companion, WhereShowsThePathCutFromTheLeftAndTheCount) {
    std::string deep = "deep/a/b/c/d/e/a_directory_with_a_long_name_at_the_end";
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    make_file("one", 1);
    scan_directory();
    struct Case {
        int cols;
        int cut;  // 1 when the path does not fit and must start with the mark
    };
    std::string full = dir + "/" + deep;
    for (Case c : {Case{200, 0}, Case{60, 1}, Case{30, 1}}) {
        SCOPED_TRACE(c.cols);
        std::vector<std::string> where = section(panel(c.cols, 30), "Where");
        ASSERT_EQ(where.size(), 2u);
        if (!c.cut) {
            EXPECT_EQ(where[0], full);
            continue;
        }
        EXPECT_EQ(columns(where[0]), (size_t)c.cols - 1);
        EXPECT_EQ(where[0].rfind("\u2026", 0), 0u) << where[0];
        std::string tail = where[0].substr(strlen("\u2026"));
        EXPECT_EQ(full.substr(full.size() - tail.size()), tail);
        EXPECT_EQ(where[1], "3 entries");
    }
}

TEST_F(Companion, AFullListSaysHowManyAreNotListed) {
    for (int i = 0; i < 648; i++) make_file("f" + std::to_string(i), 0);
    scan_directory();
    EXPECT_EQ(entry_count, 500);
    EXPECT_EQ(section(panel(60, 30), "Where")[1], "500 of 650 listed");
}

TEST_F(Companion, HighlightedShowsTheWholeNameWrappedWithSizeAndDate) {
    std::string name;
    for (int i = 0; name.size() < 150; i++) name += "report_2024_final_v" + std::to_string(i) + "_";
    name.resize(150);
    make_file(name, 1234567);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    struct utimbuf when = {1700000000, 1700000000};  // 22:13:20 UTC
    ASSERT_EQ(utime(name.c_str(), &when), 0);
    ASSERT_EQ(utime("sub", &when), 0);
    scan_directory();
    view.selected = 2;  // ".", "..", then the names in byte order
    ASSERT_EQ(std::string(entries[2].name), name);

    std::vector<std::string> high = section(panel(60, 30), "Highlighted");
    ASSERT_EQ(high.size(), 4u);  // 150 characters in rows of 59, then the size and date
    EXPECT_EQ(high[0] + high[1] + high[2], name);
    EXPECT_EQ(columns(high[0]), 59u);
    EXPECT_EQ(high[3], "1,234,567 bytes  2023-11-14 22:13:20");

    // A short panel keeps rows for the rest: the name is cut with the mark.
    std::vector<std::string> short_panel = panel(60, 8);
    EXPECT_EQ(short_panel[2], "Highlighted " + name.substr(0, 47) + "\u2026");
    EXPECT_EQ(short_panel[3], "            1,234,567 bytes  2023-11-14 22:13:20");

    view.selected = 3;
    EXPECT_EQ(section(panel(60, 30), "Highlighted"),
              (std::vector<std::string>{"sub", "<DIR>  2023-11-14 22:13:20"}));
}

TEST_F(Companion, ATransferEachWayShowsProgressRateAndTimeLeft) {
    companion_start(MOVE_OUT, "report.pdf", 10000000);
    companion_start(MOVE_IN, "photo.jpg", 4000000);
    struct Step {
        int64_t at;
        int64_t out_left, in_left;
        std::string out_line, in_line;
    };
    const Step steps[] = {
        // Less than the window since the start: the rate since the start.
        {1000, 9000000, 3500000,
         "\u2192 report.pdf   \u2588\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591  10%  1.0 MB/s  0:09 left",
         "\u2190 photo.jpg    \u2588\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591  12%  0.5 MB/s  0:07 left"},
        {2000, 7000000, 3000000,
         "\u2192 report.pdf   \u2588\u2588\u2588\u2591\u2591\u2591\u2591\u2591\u2591\u2591  30%  1.5 MB/s  0:05 left",
         "\u2190 photo.jpg    \u2588\u2588\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591  25%  0.5 MB/s  0:06 left"},
        // Over the last three seconds (since 2000), not since the start.
        {5000, 1000000, 1000000,
         "\u2192 report.pdf   \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2591  90%  2.0 MB/s  0:01 left",
         "\u2190 photo.jpg    \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2591\u2591\u2591  75%  0.7 MB/s  0:02 left"},
        // Nothing moved for three seconds.
        {8000, 1000000, 1000000,
         "\u2192 report.pdf   \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2591  90%  0.0 MB/s  --:-- left",
         "\u2190 photo.jpg    \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2591\u2591\u2591  75%  0.0 MB/s  --:-- left"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        fake_now = s.at;
        companion_left(MOVE_OUT, s.out_left);
        companion_left(MOVE_IN, s.in_left);
        std::string title;
        std::vector<std::string> moving = section(panel(70, 30, &title), "Moving");
        EXPECT_EQ(moving, (std::vector<std::string>{s.out_line, s.in_line}));
        EXPECT_NE(title.find("sending report.pdf"), std::string::npos) << title;
        EXPECT_NE(title.find("receiving photo.jpg"), std::string::npos) << title;
    }
    fake_now = 9000;
    companion_left(MOVE_OUT, 0);
    companion_done(MOVE_OUT, nullptr);
    companion_done(MOVE_IN, "not received completely");
    std::vector<std::string> lines = panel(70, 30);
    EXPECT_EQ(section(lines, "Moving"), (std::vector<std::string>{"(nothing)"}));
    EXPECT_EQ(section(lines, "History"),
              (std::vector<std::string>{"22:13:29 sent 'report.pdf', 10,000,000 bytes in 9.0 s, 1.1 MB/s",
                                        "22:13:29 'photo.jpg' not received completely"}));
}

TEST_F(Companion, HistoryKeepsTheNewestLastAndIsCapped) {
    for (int i = 0; i < HISTORY_MAX + 5; i++) {
        fake_now = i * 1000;
        companion_event(i % 2 ? CE_TEXT_RECEIVED : CE_TEXT_SENT, "line %d", i);
    }
    std::vector<std::string> history = section(panel(60, HISTORY_MAX + 40), "History");
    ASSERT_EQ(history.size(), (size_t)HISTORY_MAX);
    EXPECT_EQ(history.front(), "22:13:25 \u2190 line 5");  // the five oldest are gone
    EXPECT_EQ(history.back(), "22:16:44 \u2192 line 204");

    // A panel of 12 rows shows the newest that fit; a long entry wraps under its text.
    companion_event(CE_REFUSED, "Cannot receive 'x': %s", "No space left on device, and a little more to wrap");
    std::vector<std::string> small = panel(60, 12);
    ASSERT_EQ(small.size(), 12u);
    EXPECT_EQ(small[4], "History     22:16:39 \u2190 line 199");
    EXPECT_EQ(small[8], "            22:16:43 \u2190 line 203");
    EXPECT_EQ(small[9], "            22:16:44 \u2192 line 204");
    EXPECT_EQ(small[10], "            22:16:44 Cannot receive 'x': No space left on ");
    EXPECT_EQ(small[11], "                     device, and a little more to wrap");
}

// Neither "0.0 s" nor "0.0 MB/s": a time under a tenth of a second says so
// and gives no rate, and a rate takes the unit that shows it.
TEST_F(Companion, AFinishedTransferTellsSmallAmountsAndShortTimesSensibly) {
    struct Case {
        int64_t size, ms;
        const char* line;
    };
    const Case cases[] = {
        {12, 0, "sent 'f', 12 bytes in under 0.1 s"},
        {1, 40, "sent 'f', 1 byte in under 0.1 s"},
        {12, 500, "sent 'f', 12 bytes in 0.5 s, 24 bytes/s"},
        {3000, 1500, "sent 'f', 3,000 bytes in 1.5 s, 2.0 kB/s"},
        {10000000, 9000, "sent 'f', 10,000,000 bytes in 9.0 s, 1.1 MB/s"},
        {600000000, 90000, "sent 'f', 600,000,000 bytes in 1:30, 6.7 MB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        companion_reset();
        companion_clock = scripted_clock;
        companion_wall = scripted_wall;
        fake_now = 0;
        companion_start(MOVE_OUT, "f", c.size);
        fake_now = c.ms;
        companion_done(MOVE_OUT, nullptr);
        std::vector<std::string> history = section(panel(100, 30), "History");
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].substr(9), c.line);
    }
}

// A history line wraps after a space, never between a number and its unit.
TEST_F(Companion, HistoryWrapsAtSpacesAndKeepsANumberWithItsUnit) {
    companion_start(MOVE_IN, "new line.txt", 12);
    companion_done(MOVE_IN, nullptr);
    companion_event(CE_REFUSED, "Cannot receive 'x': %s", "No space left on device");
    // 38 columns: one of indent, 9 of time, 28 for the text.
    EXPECT_EQ(section(panel(38, 30), "History"),
              (std::vector<std::string>{"22:13:20 received 'new line.txt', ", "         12 bytes in under 0.1 s",
                                        "22:13:20 Cannot receive 'x': No space", "         left on device"}));
}

// Names show as the list shows them, in the panel and in the title: a
// combining accent with its letter, a control character as its glyph, a C1
// control (a raw byte or UTF-8) and an invalid byte as U+FFFD.
TEST_F(Companion, NamesShowAsTheCellsShowThemInThePanelAndTheTitle) {
    make_file("cafe\xcc\x81", 3);
    scan_directory();
    view.selected = 2;
    EXPECT_EQ(section(panel(60, 30), "Highlighted")[0], "cafe\xcc\x81");
    struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"st\x9c" "x\x9b" "2J", "st\uFFFDx\uFFFD2J"},
        {"st\xc2\x9c" "x\xc2\x9b" "2J", "st\uFFFDx\uFFFD2J"},
        {"bad\xff\xc3", "bad\uFFFD\uFFFD"},
        {"new\nline\x07", "new\u25D9line\u2022"},
        {"cafe\xcc\x81", "cafe\xcc\x81"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.shown);
        companion_start(MOVE_IN, c.name, 100);
        std::string title;
        std::vector<std::string> moving = section(panel(60, 30, &title), "Moving");
        EXPECT_EQ(title, "KORVEL: " + dir + " receiving " + c.shown + " 0%");
        ASSERT_EQ(moving.size(), 1u);
        EXPECT_EQ(moving[0].find(std::string("\u2190 ") + c.shown), 0u) << moving[0];
        companion_done(MOVE_IN, "not received completely");
        EXPECT_EQ(section(panel(60, 30), "History").back(),
                  std::string("22:13:20 '") + c.shown + "' not received completely");
    }
}

// The station's own code reports its texts and transfers.
class CompanionHooks : public TransferTest {
protected:
    ScriptedTime clock;
    void SetUp() override {
        TransferTest::SetUp();
        clock.start();
    }
    void TearDown() override {
        clock.stop();
        TransferTest::TearDown();
    }
};

TEST_F(CompanionHooks, TextsAndFilesEachWayReachTheHistory) {
    for (const char* t : {"first", "second", "third"}) fake_queue_text(t);
    queue_file("in.bin", pattern(2500));
    ASSERT_TRUE(run_queue());
    write_file("out.bin", pattern(1500));
    scan_directory();
    for (int i = 0; i < entry_count; i++)
        if (std::string(entries[i].name) == "out.bin") view.selected = i;
    fake_auto_ack();
    for (char c : std::string("hi")) con_push_key(c);
    con_push_key(KEY_ENTER);
    con_push_key(KEY_F1);
    while (con_kbhit()) loop_step();
    EXPECT_EQ(section(panel(60, 30), "History"),
              (std::vector<std::string>{"22:13:20 \u2190 first", "22:13:20 \u2190 second", "22:13:20 \u2190 third",
                                        "22:13:20 received 'in.bin', 2,500 bytes in under 0.1 s",
                                        "22:13:20 \u2192 hi", "22:13:20 sent 'out.bin', 1,500 bytes in under 0.1 s"}));
}

// A control byte in a name shows one way in every row: as the glyph the list
// shows for it, whether the row is the station's own or the other's text.
TEST_F(CompanionHooks, AControlByteInANameShowsTheSameInEveryRow) {
    queue_file("new\nline.txt", pattern(10));
    ASSERT_TRUE(run_queue());
    std::string note = text_of(fake.sent.back());
    EXPECT_EQ(note, "'new\nline.txt' was not saved: name holds a control character");
    EXPECT_EQ(status_bar(), "Cannot receive 'new\u25D9line.txt': name holds a control character");
    fake_queue_text(note);  // as the sender gets it
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(section(panel(100, 30), "History"),
              (std::vector<std::string>{
                  "22:13:20 Cannot receive 'new\u25D9line.txt': name holds a control character",
                  "22:13:20 \u2192 'new\u25D9line.txt' was not saved: name holds a control character",
                  "22:13:20 \u2190 'new\u25D9line.txt' was not saved: name holds a control character"}));
}

TEST_F(CompanionHooks, MemoryTransfersEachWayReachTheHistory) {
    Bytes data = pattern(2500);
    fake_auto_ack();
    ASSERT_EQ(send_data(data.data(), 1, 2500), 1);
    fake.on_send = nullptr;
    fake_queue(msg_data_header(1500, 1));
    fake_queue(msg_block(0, Bytes(1000, 'a')));
    fake_queue(msg_block(1, Bytes(500, 'b')));
    uint8_t* buffer = nullptr;
    int32_t length = 0;
    ASSERT_EQ(receive_data(&buffer, &length), 1);
    free(buffer);
    fake_queue(msg_data_header(1500, 1));
    fake_queue(msg_block(1, Bytes(1000, 'a')));
    EXPECT_EQ(receive_data(&buffer, &length), 0);
    free(buffer);
    EXPECT_EQ(section(panel(70, 30), "History"),
              (std::vector<std::string>{"22:13:20 sent memory data, 2,500 bytes in under 0.1 s",
                                        "22:13:20 received memory data, 1,500 bytes in under 0.1 s",
                                        "22:13:20 memory data not received completely: out of sync"}));
}

TEST(PanelArea, RightFrom120ColumnsElseBelowWith8SpareRows) {
    struct Case {
        int cols, rows;
        int room, x, y, w, h;
    };
    const Case cases[] = {
        {80, 25, 0, 0, 0, 0, 0},      {119, 32, 0, 0, 0, 0, 0},    {119, 33, 1, 0, 25, 119, 8},
        {100, 40, 1, 0, 25, 100, 15}, {120, 25, 1, 80, 0, 40, 25}, {140, 40, 1, 80, 0, 60, 40},
        {140, 24, 0, 0, 0, 0, 0},     {79, 40, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        int x = 0, y = 0, w = 0, h = 0;
        ASSERT_EQ(panel_area(c.cols, c.rows, &x, &y, &w, &h), c.room);
        if (c.room) {
            EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.x, c.y, c.w, c.h}));
        }
    }
}

}  // namespace

namespace {

// A batch shows files and bytes done of all, its rate, the time left for the
// whole batch and the key that stops it; a receiver's, what came so far.
TEST_F(Companion, ABatchShowsItsTotalsRateAndTimeLeft) {
    companion_batch(MOVE_OUT, 0, 10, 0, 10000000);
    fake_now = 4000;
    companion_batch(MOVE_OUT, 3, 10, 2000000, 10000000);
    companion_batch(MOVE_IN, 2, -1, 3000, -1);
    std::vector<std::string> moving = section(panel(200, 40), "Moving");
    ASSERT_GE(moving.size(), 2u);
    EXPECT_EQ(moving[0].rfind("\u2192 batch 3 of 10 files, 2,000,000 of 10,000,000 bytes, ", 0), 0u) << moving[0];
    EXPECT_NE(moving[0].find(", 0:16 left, F2 stops"), std::string::npos) << moving[0];  // 8 MB at 500 kB/s
    EXPECT_EQ(moving[1].rfind("\u2190 batch 2 files, 3,000 bytes in, ", 0), 0u) << moving[1];
    // Totals from the other station so large no time left can be told.
    companion_batch_end(MOVE_IN);
    companion_batch(MOVE_IN, 0, 1, 0, 0x7FFFFFFFFFFFFFFFLL);
    fake_now += 4000000;
    companion_batch(MOVE_IN, 0, 1, 1, 0x7FFFFFFFFFFFFFFFLL);
    moving = section(panel(200, 40), "Moving");
    ASSERT_GE(moving.size(), 2u);
    EXPECT_NE(moving[1].find(" bytes, 0.0 MB/s, --:-- left, F2 stops"), std::string::npos) << moving[1];
    companion_batch_end(MOVE_OUT);
    companion_batch_end(MOVE_IN);
    EXPECT_EQ(section(panel(200, 40), "Moving"), std::vector<std::string>{"(nothing)"});
}

// A copy resumed from a part there stays one transfer: no line says it
// did not complete, its bar counts the part, and its rates (the row's, the
// result's, the batch's) count only the bytes that moved.
TEST_F(Companion, AResumedCopyIsOneTransferRatedByWhatMoved) {
    companion_start(MOVE_IN, "big.bin", 2000000000);
    fake_now = 1000;  // its check took a second
    companion_resume(MOVE_IN, 2000000000, 1000000000);
    companion_batch(MOVE_IN, 0, 1, 1000000000, 2000000000);
    companion_batch_held(MOVE_IN, 1000000000);
    fake_now = 5000;
    companion_left(MOVE_IN, 600000000);  // 400 MB moved in 4 s
    companion_batch(MOVE_IN, 0, 1, 1400000000, 2000000000);
    std::vector<std::string> moving = section(panel(200, 40), "Moving");
    ASSERT_EQ(moving.size(), 2u);
    EXPECT_NE(moving[0].find("1,400,000,000 of 2,000,000,000 bytes, 100.0 MB/s, 0:06 left"), std::string::npos)
        << moving[0];
    EXPECT_NE(moving[1].find(" 70%  100.0 MB/s  0:06 left"), std::string::npos) << moving[1];
    fake_now = 11000;
    companion_left(MOVE_IN, 0);
    companion_done(MOVE_IN, nullptr);
    EXPECT_EQ(section(panel(200, 40), "History"),
              std::vector<std::string>{"22:13:31 received 'big.bin', 2,000,000,000 bytes (1,000,000,000 moved, the "
                                       "rest was there) in 10.0 s, 100.0 MB/s"});
}

}  // namespace
