// File receiving against the scripted host: what is stored under which name,
// what the status field says, which blocks are refused, and that a transfer
// that does not complete never leaves a file that looks whole.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <csignal>

#include "protocol/receive.h"
#include "protocol/text.h"
#include "screen/companion.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

class Receive : public TransferTest {
protected:
    int acks_sent() {
        int n = 0;
        for (const Bytes& m : fake.sent) n += m.size() == 2 && m[0] == MSG_ACK;
        return n;
    }
    // Every name in the directory, links and FIFOs included, in byte order.
    static std::vector<std::string> dir_names_all() {
        std::vector<std::string> out;
        DIR* d = opendir(".");
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Everything in the directory whose name says it is an unfinished transfer.
    static std::vector<std::string> temp_names() {
        std::vector<std::string> out;
        for (const std::string& n : dir_names())
            if (n.find(".korvel-part") != std::string::npos) out.push_back(n);
        return out;
    }
};

Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + (long)from, b.begin() + (long)(from + n)); }

// The text a sender sends when it stops the file NAME part way.
Bytes given_up(const std::string& name) {
    uint8_t area[MSG_AREA_SIZE];
    int n = build_given_up(area, name.c_str());
    return Bytes(area, area + n);
}

// The companion panel as one text, and the terminal's title.
std::string panel_text(std::string* title) {
    std::vector<PanelLine> lines;
    companion_lines(200, 60, &lines, title);
    std::string all;
    for (const PanelLine& l : lines) all += l.text + "\n";
    return all;
}

TEST_F(Receive, ACompleteFileIsStoredListedAndTheFieldBlanked) {
    Bytes data = pattern(10000);
    queue_file("ten.bin", data);
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "Recieving 'ten.bin' (10000 bytes)...");
    EXPECT_FALSE(exists("ten.bin"));
    for (int i = 0; i < 9; i++) ASSERT_EQ(loop_step(), 1);
    // Nine blocks show no progress text, and nothing is under the name yet.
    EXPECT_EQ(status_field(), "Recieving 'ten.bin' (10000 bytes)...");
    EXPECT_FALSE(exists("ten.bin"));
    ASSERT_EQ(loop_step(), 1);

    Bytes got;
    ASSERT_TRUE(read_file("ten.bin", &got));
    EXPECT_EQ(got, data);
    EXPECT_EQ(acks_sent(), 10);
    EXPECT_EQ(fake.sent.size(), 10u);
    EXPECT_TRUE(listed("ten.bin"));
    EXPECT_EQ(screen_text(2, 25, 60), std::string(60, ' '));
    EXPECT_EQ(dir_names(), (std::vector<std::string>{"ten.bin"}));
}

// Files around and beyond the size that is written to the disk at once
// arrive byte for byte.
TEST_F(Receive, LargeFilesArriveWhole) {
    const size_t sizes[] = {65535, 65536, 65537, 200001};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes data = pattern(size, (unsigned)size);
        queue_file("big.bin", data);
        ASSERT_EQ(run_queue(), 1);
        Bytes got;
        ASSERT_TRUE(read_file("big.bin", &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(status_field(), "");
        ASSERT_EQ(unlink("big.bin"), 0);
    }
}

TEST_F(Receive, ProgressAfterTheTenthBlock) {
    struct Case {
        int32_t size;
        std::string text;
    };
    const Case cases[] = {
        {20000, "Recieving: 10000 bytes left"},
        {20001, "Recieving: 9 kb left"},
        {2058000, "Recieving: 2000 kb left"},
        {2058001, "Recieving: 1 Mb left"},
        {3000000, "Recieving: 2 Mb left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fake_queue(msg_header(c.size, "p.bin"));
        for (int i = 0; i < 10; i++) fake_queue(msg_block(i, pattern(1000, i)));
        ASSERT_EQ(run_queue(), 1);
        EXPECT_EQ(status_field(), c.text);
    }
}

TEST_F(Receive, NamesAreTakenAfterTheLastSlashOrBackslash) {
    struct Case {
        std::string sent, stored;
    };
    const Case cases[] = {
        {"DOCS\\REPORT.TXT", "REPORT.TXT"},
        {"docs/report.txt", "report.txt"},
        {"../../escape.txt", "escape.txt"},
        {"/etc/hostname", "hostname"},
        {"a\\b/c\\d.txt", "d.txt"},
        {std::string(255, 'n'), std::string(255, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Bytes data = pattern(1500);
        queue_file(c.sent, data);
        ASSERT_EQ(run_queue(), 1);
        Bytes got;
        ASSERT_TRUE(read_file(c.stored, &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(dir_names(), (std::vector<std::string>{c.stored}));
        ASSERT_EQ(unlink(c.stored.c_str()), 0);
    }
}

// A refused file: the reason in the field, every block acknowledged and
// dropped, nothing left in the directory, and the sender told at the end.
TEST_F(Receive, RefusedNamesLeaveNothingAndTellTheSender) {
    const std::string cases[] = {"", ".", "..", "docs/..", "docs/", "docs\\", std::string(256, 'n')};
    for (const std::string& name : cases) {
        SCOPED_TRACE(name);
        fake.sent.clear();
        queue_file(name, pattern(2500));
        ASSERT_EQ(run_queue(), 1);
        std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
        base = base.substr(0, MAX_NAME_BYTES);  // as much of a long name as the receiver keeps
        // A long name is cut in the middle, so that the reason shows in the
        // status bar (78 columns) and in the sender's two message rows (140).
        std::string shown = base, noted = base;
        if (base.size() > 100) {
            shown = base.substr(0, 21) + "\u2026" + base.substr(0, 21);
            noted = base.substr(0, 53) + "\u2026" + base.substr(0, 52);
        }
        EXPECT_EQ(status_bar(), "Cannot receive '" + shown + "': name not allowed");
        ASSERT_EQ(fake.sent.size(), 4u);
        EXPECT_EQ(acks_sent(), 3);
        EXPECT_EQ(text_of(fake.sent[3]), "'" + noted + "' was not saved: name not allowed");
        EXPECT_TRUE(dir_names().empty());
        EXPECT_EQ(run_end, 0);
    }
}

// A header's name keeps the rules of an offer's path component: what an
// offer is refused for, a header is refused for, and its blocks create
// nothing; the sender hears the reason. A good name, in any script, is stored.
TEST_F(Receive, AHeaderNameKeepsTheRulesOfAnOffer) {
    struct Case {
        std::string sent;
        std::string stored;  // empty: refused
        const char* why;
    };
    const Case cases[] = {
        {"a\x01" "b", "", "name holds a control character"},
        {"\x1b[2Jx", "", "name holds a control character"},
        {"x\x7f", "", "name holds a control character"},
        {"s\x9b" "4", "", "name holds a C1 control character"},      // a lone C1 byte
        {"s\xc2\x9b" "5", "", "name holds a C1 control character"},  // U+009B as UTF-8
        {"s\xc2\x85", "", "name holds a C1 control character"},
        {".profile", "", "name starts with a dot"},
        {"..", "", "name not allowed"},
        {".", "", "name not allowed"},
        {"", "", "name not allowed"},
        {std::string(256, 'n'), "", "name not allowed"},
        {"docs/plan.txt", "plan.txt", nullptr},
        {"caf\xc3\xa9 \xe2\x82\xac.txt", "caf\xc3\xa9 \xe2\x82\xac.txt", nullptr},  // continuation bytes are not C1
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
        {"\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\x9f\xd1\x80\xd0\xb8", nullptr},  // 0x9F, 0x80 inside characters
        {"latin\xe9", "latin\xe9", nullptr},
        {std::string(255, 'n'), std::string(255, 'n'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        ASSERT_EQ(system("rm -rf * .[!.]*"), 0);
        fake.sent.clear();
        Bytes data = pattern(2500);
        queue_file(c.sent, data);
        ASSERT_EQ(run_queue(), 1);
        EXPECT_EQ(acks_sent(), 3);
        EXPECT_EQ(run_end, 0);
        if (c.why) {
            EXPECT_TRUE(dir_names_all().empty());
            ASSERT_EQ(fake.sent.size(), 4u);
            std::string said = text_of(fake.sent[3]);
            std::string tail = std::string("' was not saved: ") + c.why;
            EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
                << said;
            continue;
        }
        Bytes got;
        ASSERT_TRUE(read_file(c.stored, &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(dir_names_all(), (std::vector<std::string>{c.stored}));
    }
}

TEST_F(Receive, EmptyFilesCompleteAtTheHeader) {
    const int32_t sizes[] = {0, -5};
    for (int32_t size : sizes) {
        SCOPED_TRACE(size);
        show_status("something before");
        fake_queue(msg_header(size, "empty.txt"));
        ASSERT_EQ(loop_step(), 1);
        Bytes got{1};
        ASSERT_TRUE(read_file("empty.txt", &got));
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(listed("empty.txt"));
        EXPECT_EQ(status_field(), "");
        EXPECT_TRUE(fake.sent.empty());
        EXPECT_EQ(dir_names(), (std::vector<std::string>{"empty.txt"}));
        // A block after it has no file to go to.
        fake_queue(msg_block(0, Bytes(5, 'x')));
        EXPECT_EQ(loop_step(), 0);
        EXPECT_EQ(run_end, END_OUT_OF_SYNC);
        run_end = 0;
        ASSERT_EQ(unlink("empty.txt"), 0);
    }
}

// Blocks that cannot be placed end the run, unacknowledged, and nothing is
// written from them.
TEST_F(Receive, BlocksThatCannotBePlacedEndTheRun) {
    Bytes claims_more = msg_block(0, Bytes(1000, 'x'));
    claims_more.resize(200);  // says 1000 bytes, carries 191
    Bytes too_big = msg_block(0, Bytes(1000, 'x'));
    put32(&too_big[5], 1001);
    Bytes none = msg_block(0, Bytes(10, 'x'));
    put32(&none[5], 0);
    Bytes negative = msg_block(0, Bytes(10, 'x'));
    put32(&negative[5], -1);
    struct Case {
        const char* what;
        int header;  // 1: a header of 5000 bytes comes first
        Bytes block;
    };
    const Case cases[] = {
        {"no header", 0, msg_block(0, Bytes(10, 'x'))},
        {"block 1 right after the header", 1, msg_block(1, Bytes(10, 'x'))},
        {"more data than the message holds", 1, claims_more},
        {"n of 1001", 1, too_big},
        {"n of 0", 1, none},
        {"n of -1", 1, negative},
        {"shorter than a block", 1, Bytes{MSG_BLOCK, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host_setup();
        con.screen_up = 1;
        receive_reset();
        if (c.header) {
            fake_queue(msg_header(5000, "s.bin"));
            ASSERT_EQ(loop_step(), 1);
        }
        con_goto(1, 12);
        fake_queue(c.block);
        EXPECT_EQ(loop_step(), 0);
        EXPECT_EQ(run_end, END_OUT_OF_SYNC);
        EXPECT_TRUE(fake.sent.empty());
        EXPECT_EQ(screen_text(1, 12, 16), "ERR: Out of sync");
        EXPECT_FALSE(exists("s.bin"));
        for (const std::string& t : temp_names()) {
            struct stat st;
            ASSERT_EQ(stat(t.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
            unlink(t.c_str());
        }
    }
}

// Cut off or the run ends: the old file of that name is untouched and what
// arrived stays under the temporary name. A new header means the sender gave
// the unfinished file up: its temporary file is removed, so a flood of
// headers leaves at most one behind.
TEST_F(Receive, AnUnfinishedTransferNeverReplacesTheFile) {
    Bytes old_data = {'o', 'l', 'd'};
    write_file("keep.txt", old_data);
    Bytes data = pattern(3000);
    for (int i = 0; i < 1000; i++) {
        fake_queue(msg_header(3000, "keep.txt"));
        fake_queue(msg_block(0, slice(data, 0, 1000)));
    }
    ASSERT_EQ(run_queue(), 1);
    receive_end();

    Bytes got;
    ASSERT_TRUE(read_file("keep.txt", &got));
    EXPECT_EQ(got, old_data);
    std::vector<std::string> temps = temp_names();
    ASSERT_EQ(temps.size(), 1u);
    ASSERT_TRUE(read_file(temps[0], &got));
    EXPECT_EQ(got, slice(data, 0, 1000));

    // A transfer that completes replaces it, keeping the old file as NAME~.
    queue_file("keep.txt", data);
    ASSERT_EQ(run_queue(), 1);
    ASSERT_TRUE(read_file("keep.txt", &got));
    EXPECT_EQ(got, data);
    ASSERT_TRUE(read_file("keep.txt~", &got));
    EXPECT_EQ(got, old_data);
}

// What a peer may create or replace. Each name is received into a directory
// where `before` has made what it names; `after` is what the directory then
// holds (name and content, "->" for a link, "/" for a directory, "|" for a FIFO).
TEST_F(Receive, WhatAPeerMayCreateOrReplace) {
    typedef std::vector<std::pair<std::string, std::string>> Listing;
    struct Case {
        const char* what;
        std::string sent;
        int during;   // 1: `before` runs between the header and the last block
        const char* before;  // shell commands
        std::string status;
        Listing after;
    };
    const std::string got = "<received>";
    const Case cases[] = {
        {"a new name", "new.txt", 0, "", "", {{"new.txt", got}}},
        {"not valid UTF-8", "caf\xe9.txt", 0, "", "", {{"caf\xe9.txt", got}}},
        {"existing writable", "Makefile", 0, "printf old > Makefile",
         "'Makefile' replaced; the old file is 'Makefile~'", {{"Makefile", got}, {"Makefile~", "old"}}},
        {"an older backup gives way", "Makefile", 0, "printf old > Makefile; printf older > Makefile~",
         "'Makefile' replaced; the old file is 'Makefile~'", {{"Makefile", got}, {"Makefile~", "old"}}},
        {"write-protected", "ro.txt", 0, "printf old > ro.txt; chmod 444 ro.txt",
         "Cannot receive 'ro.txt': Permission denied", {{"ro.txt", "old"}}},
        {"write-protected meanwhile", "ro.txt", 1, "printf old > ro.txt; chmod 444 ro.txt",
         "Cannot receive 'ro.txt': Permission denied", {{"ro.txt", "old"}}},
        {"hidden", ".bashrc", 0, "printf old > .bashrc", "Cannot receive '.bashrc': name starts with a dot",
         {{".bashrc", "old"}}},
        {"hidden behind a path", "../../.bashrc", 0, "", "Cannot receive '.bashrc': name starts with a dot", {}},
        // A control byte shows as the list's glyph for it, never as itself.
        {"control byte", "a\x01" "b", 0, "", "Cannot receive 'a\u263Ab': name holds a control character", {}},
        {"escape sequence", "\x1b[2Jx", 0, "", "Cannot receive '\u2190[2Jx': name holds a control character", {}},
        {"delete byte", "x\x7f", 0, "", "Cannot receive 'x\u2302': name holds a control character", {}},
        {"directory", "sub", 0, "mkdir sub", "Cannot receive 'sub': Is a directory", {{"sub", "/"}}},
        {"symlink", "link", 0, "printf t > target; ln -s target link",
         "Cannot receive 'link': Is a symbolic link", {{"link", "->target"}, {"target", "t"}}},
        {"dangling symlink", "link", 0, "ln -s nowhere link", "Cannot receive 'link': Is a symbolic link",
         {{"link", "->nowhere"}}},
        {"symlink meanwhile", "link", 1, "printf t > target; ln -s target link",
         "Cannot receive 'link': Is a symbolic link", {{"link", "->target"}, {"target", "t"}}},
        {"directory meanwhile", "sub", 1, "mkdir sub", "Cannot receive 'sub': Is a directory", {{"sub", "/"}}},
        {"fifo", "pipe", 0, "mkfifo pipe", "Cannot receive 'pipe': Not a regular file", {{"pipe", "|"}}},
        // An older backup gives way only as a regular file the user may write.
        {"backup is a directory", "Makefile", 0, "printf old > Makefile; mkdir Makefile~",
         "Cannot receive 'Makefile': its backup is a directory", {{"Makefile", "old"}, {"Makefile~", "/"}}},
        {"backup is write-protected", "Makefile", 0, "printf old > Makefile; printf older > Makefile~; chmod 444 Makefile~",
         "Cannot receive 'Makefile': its backup is write-protected", {{"Makefile", "old"}, {"Makefile~", "older"}}},
        {"backup write-protected meanwhile", "Makefile", 1,
         "printf old > Makefile; printf older > Makefile~; chmod 444 Makefile~",
         "Cannot receive 'Makefile': its backup is write-protected", {{"Makefile", "old"}, {"Makefile~", "older"}}},
        {"backup is a symlink", "Makefile", 0, "printf old > Makefile; printf t > target; ln -s target Makefile~",
         "Cannot receive 'Makefile': its backup is a symbolic link",
         {{"Makefile", "old"}, {"Makefile~", "->target"}, {"target", "t"}}},
        {"backup is a FIFO", "Makefile", 0, "printf old > Makefile; mkfifo Makefile~",
         "Cannot receive 'Makefile': its backup is not a regular file", {{"Makefile", "old"}, {"Makefile~", "|"}}},
        {"backup a directory meanwhile", "Makefile", 1, "printf old > Makefile; mkdir Makefile~",
         "Cannot receive 'Makefile': its backup is a directory", {{"Makefile", "old"}, {"Makefile~", "/"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -rf * .[!.]*"), 0);
        fake.sent.clear();
        const std::string& sent = c.sent;
        if (!c.during) {
            ASSERT_EQ(system(c.before), 0);
        }
        Bytes data = pattern(2500);
        queue_file(sent, data);
        ASSERT_EQ(loop_step(), 1);
        if (c.during) {
            ASSERT_EQ(system(c.before), 0);
        }
        ASSERT_EQ(run_queue(), 1);

        EXPECT_EQ(status_field(), c.status.substr(0, 60));
        int refused = c.status.rfind("Cannot", 0) == 0;
        EXPECT_EQ(acks_sent(), 3);
        if (refused) {
            ASSERT_EQ(fake.sent.size(), 4u);
            // The name as it was sent, for the sender's screen to show as its own list does.
            std::string base = sent.substr(sent.find_last_of("/\\") == std::string::npos ? 0 : sent.find_last_of("/\\") + 1);
            std::string reason = c.status.substr(c.status.find("': ") + 3);
            EXPECT_EQ(text_of(fake.sent[3]), "'" + base + "' was not saved: " + reason);
        }
        Listing after;
        for (const std::string& n : dir_names_all()) {
            struct stat st;
            ASSERT_EQ(lstat(n.c_str(), &st), 0);
            std::string what = "|";
            Bytes content;
            char target[256] = "";
            if (S_ISDIR(st.st_mode)) what = "/";
            if (S_ISLNK(st.st_mode) && readlink(n.c_str(), target, sizeof target - 1) > 0) what = std::string("->") + target;
            if (S_ISREG(st.st_mode) && read_file(n, &content)) {
                what = content == data ? got : std::string(content.begin(), content.end());
            }
            after.emplace_back(n, what);
        }
        EXPECT_EQ(after, c.after);
        if (c.status.find("Permission") != std::string::npos) {
            struct stat st;
            ASSERT_EQ(stat("ro.txt", &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0444u);
        }
        if (c.status.find("write-protected") != std::string::npos) {
            struct stat st;
            ASSERT_EQ(stat("Makefile~", &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0444u);
        }
    }
}

// Leftovers of interrupted transfers never keep a name from being received,
// and a complete transfer removes those of its name: regular files of exactly
// the temporary-name pattern that no running transfer holds, never through a link.
TEST_F(Receive, LeftoversGoWhenTheNameArrivesWhole) {
    Bytes old_part = {'p', 'a', 'r', 't'};
    write_file(".doc.korvel-part", old_part);
    for (int i = 2; i <= 100; i++) write_file(".doc.korvel-part." + std::to_string(i), old_part);
    // Not of the pattern, or not of this name; another transfer's file (555),
    // a link (556) and a directory (557) of the pattern.
    for (const char* n : {".doc.korvel-part.", ".doc.korvel-part.7x", ".doc2.korvel-part", ".docs.korvel-part",
                          ".doc.korvel-part.555", "target"})
        write_file(n, old_part);
    ASSERT_EQ(symlink("target", ".doc.korvel-part.556"), 0);
    ASSERT_EQ(mkdir(".doc.korvel-part.557", 0700), 0);
    int held = open(".doc.korvel-part.555", O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    Bytes data = pattern(2500);
    queue_file("doc", data);
    ASSERT_EQ(run_queue(), 1);
    close(held);

    EXPECT_EQ(status_field(), "");
    Bytes got;
    ASSERT_TRUE(read_file("doc", &got));
    EXPECT_EQ(got, data);
    std::vector<std::string> expected = {".doc.korvel-part.", ".doc.korvel-part.555", ".doc.korvel-part.556",
                                         ".doc.korvel-part.557", ".doc.korvel-part.7x", ".doc2.korvel-part",
                                         ".docs.korvel-part", "doc", "target"};
    EXPECT_EQ(dir_names_all(), expected);
    ASSERT_TRUE(read_file("target", &got));
    EXPECT_EQ(got, old_part);
}

// The user browses into another directory, which holds an older temporary
// file of the same name, while a file arrives: the file completes (or is
// refused) in the directory its header arrived in, and the other directory's
// file is never renamed or removed.
TEST_F(Receive, AFileCompletesInTheDirectoryItBeganIn) {
    const char* cases[] = {"completes", "refused at the end"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        int refused = strcmp(c, "completes") != 0;
        fake.sent.clear();
        ASSERT_EQ(system("rm -rf a b && mkdir a b"), 0);
        Bytes stale = {'s', 't', 'a', 'l', 'e'};
        write_file("b/.doc.bin.korvel-part", stale);
        ASSERT_EQ(chdir("a"), 0);
        scan_directory();
        Bytes data = pattern(5000);
        queue_file("doc.bin", data);
        for (int i = 0; i < 3; i++) ASSERT_EQ(loop_step(), 1);
        ASSERT_EQ(press_f1_on_listed(".."), 1);
        ASSERT_EQ(press_f1_on_listed("b"), 1);
        ASSERT_TRUE(listed(".doc.bin.korvel-part"));
        if (refused) {
            ASSERT_EQ(mkdir((dir + "/a/doc.bin").c_str(), 0700), 0);
        }
        ASSERT_EQ(run_queue(), 1);

        Bytes got;
        ASSERT_TRUE(read_file(".doc.bin.korvel-part", &got));
        EXPECT_EQ(got, stale);
        EXPECT_EQ(dir_names(), (std::vector<std::string>{".doc.bin.korvel-part"}));
        EXPECT_TRUE(listed(".doc.bin.korvel-part"));  // the list is of the directory shown
        EXPECT_EQ(acks_sent(), 5);
        ASSERT_EQ(chdir("../a"), 0);
        if (refused) {
            EXPECT_EQ(status_field(), "Cannot receive 'doc.bin': Is a directory");
            ASSERT_EQ(fake.sent.size(), 6u);
            EXPECT_EQ(text_of(fake.sent[5]), "'doc.bin' was not saved: Is a directory");
            EXPECT_EQ(dir_names(), (std::vector<std::string>{"doc.bin"}));
        } else {
            EXPECT_EQ(status_field(), "");
            EXPECT_EQ(fake.sent.size(), 5u);
            ASSERT_TRUE(read_file("doc.bin", &got));
            EXPECT_EQ(got, data);
            EXPECT_EQ(dir_names(), (std::vector<std::string>{"doc.bin"}));
        }
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
}

// Something else put under the temporary file's name during the transfer
// is never renamed onto the received name, nor removed.
TEST_F(Receive, OnlyItsOwnTemporaryFileIsRenamedOrRemoved) {
    const char* cases[] = {"the last block", "a new header"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        ASSERT_EQ(system("rm -rf * .[!.]*"), 0);
        fake.sent.clear();
        Bytes data = pattern(3000);
        queue_file("doc.bin", data);
        for (int i = 0; i < 2; i++) ASSERT_EQ(loop_step(), 1);
        std::vector<std::string> temps = temp_names();
        ASSERT_EQ(temps.size(), 1u);
        Bytes other = {'o', 't', 'h', 'e', 'r'};
        ASSERT_EQ(unlink(temps[0].c_str()), 0);
        write_file(temps[0], other);
        if (strcmp(c, "a new header") == 0) {
            fake.incoming.clear();
            fake_queue(msg_header(5, "next.bin"));
        }
        ASSERT_EQ(run_queue(), 1);
        Bytes got;
        ASSERT_TRUE(read_file(temps[0], &got));
        EXPECT_EQ(got, other);
        EXPECT_FALSE(exists("doc.bin"));
        if (strcmp(c, "the last block") == 0) {
            EXPECT_EQ(status_field(), "Cannot receive 'doc.bin': its temporary file was removed");
            ASSERT_EQ(fake.sent.size(), 4u);
            EXPECT_EQ(text_of(fake.sent[3]), "'doc.bin' was not saved: its temporary file was removed");
        }
        receive_end();
    }
}

TEST_F(Receive, ATextBetweenBlocksLeavesTheTransferAlone) {
    Bytes data = pattern(2500);
    queue_file("t.bin", data);
    fake.incoming.insert(fake.incoming.begin() + 2, msg_text("between blocks"));
    fake.incoming.insert(fake.incoming.begin() + 3, msg_ack());
    for (int i = 0; i < 4; i++) ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(screen_text(1, 23, 23), "MESSAGE: between blocks");
    EXPECT_EQ(status_field(), "Recieving 't.bin' (2500 bytes)...");
    ASSERT_EQ(run_queue(), 1);
    Bytes got;
    ASSERT_TRUE(read_file("t.bin", &got));
    EXPECT_EQ(got, data);
    EXPECT_EQ(acks_sent(), 3);
}

// A file that cannot be stored is refused like a name: where the create
// fails, where a write fails, and where the final rename fails.
TEST_F(Receive, FilesThatCannotBeStoredAreRefused) {
    struct Case {
        const char* what;
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {"a directory of that name", "taken", "Is a directory"},
        {"a write past the file-size limit", "big.bin", "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.sent.clear();
        rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        std::string sub = dir + "/sub";
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chdir(sub.c_str()), 0);
        if (c.name == "taken") {
            ASSERT_EQ(mkdir("taken", 0700), 0);
        }
        if (c.name == "big.bin") {
            rlimit small = old_limit;
            small.rlim_cur = 1500;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        queue_file(c.name, pattern(3000));
        int ran = run_queue();
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);
        ASSERT_EQ(ran, 1);

        EXPECT_EQ(status_field(), "Cannot receive '" + c.name + "': " + c.reason);
        ASSERT_EQ(fake.sent.size(), 4u);
        EXPECT_EQ(acks_sent(), 3);
        EXPECT_EQ(text_of(fake.sent[3]), "'" + c.name + "' was not saved: " + c.reason);
        // Nothing but what was there before: no file, no part of one.
        EXPECT_EQ(dir_names(), c.name == "taken" ? std::vector<std::string>{"taken"} : std::vector<std::string>{});
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(system("rm -rf sub"), 0);
    }
}

// The directory a file is arriving in is removed (with the temporary file in
// it) after two blocks: the next block once DIR_LOOK_MS have passed refuses
// the file, the rest are acknowledged and dropped, the sender is told, and the station, finding the
// directory it shows gone, lists the nearest one above it that still exists.
// A header that comes while the directory shown is gone is received there.
TEST_F(Receive, ARemovedDirectoryIsLeftForTheNearestAbove) {
    write_file("marker", {'m'});
    ASSERT_EQ(system("mkdir -p s1/s2"), 0);
    ASSERT_EQ(chdir("s1/s2"), 0);
    scan_directory();
    Bytes data = pattern(5000);
    queue_file("x.bin", data);
    for (int i = 0; i < 3; i++) ASSERT_EQ(loop_step(), 1);
    ASSERT_EQ(system(("rm -rf '" + dir + "/s1'").c_str()), 0);
    usleep(2 * DIR_LOOK_MS * 1000);  // the station looks at its directory only that often, by a coarse clock
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "Cannot receive 'x.bin': its directory was removed");
    EXPECT_TRUE(listed("marker"));
    char now[4096];
    ASSERT_TRUE(dir_current(now, sizeof now));
    EXPECT_EQ(std::string(now), dir);
    ASSERT_EQ(run_queue(), 1);
    EXPECT_EQ(acks_sent(), 5);
    ASSERT_EQ(fake.sent.size(), 6u);
    EXPECT_EQ(text_of(fake.sent[5]), "'x.bin' was not saved: its directory was removed");
    EXPECT_EQ(dir_names(), (std::vector<std::string>{"marker"}));

    // The directory shown goes while no file arrives; the next one is received above it.
    ASSERT_EQ(mkdir("s3", 0700), 0);
    ASSERT_EQ(chdir("s3"), 0);
    scan_directory();
    ASSERT_EQ(rmdir((dir + "/s3").c_str()), 0);
    fake.sent.clear();
    queue_file("y.bin", data);
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "Recieving 'y.bin' (5000 bytes)...");
    EXPECT_TRUE(listed("marker"));
    ASSERT_EQ(run_queue(), 1);
    EXPECT_EQ(status_field(), "");
    EXPECT_EQ(acks_sent(), 5);
    Bytes got;
    ASSERT_TRUE(read_file(dir + "/y.bin", &got));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(listed("y.bin"));
}

// A received text is read up to its closing 0 inside the message, never past it.
TEST_F(Receive, TextsStopAtTheEndOfTheMessage) {
    struct Case {
        Bytes area;  // what the message area holds
        int length;
        std::string shown;
    };
    const Case cases[] = {
        {{MSG_TEXT, 'h', 'i', 0, 'X', 'Y'}, 7, "hi"},
        {{MSG_TEXT, 'h', 'i', 'X', 'Y', 'Z'}, 3, "hi"},
        {{MSG_TEXT, 'X', 'Y'}, 1, ""},
    };
    for (const Case& c : cases) {
        memset(msg_area, 'Q', MSG_AREA_SIZE);
        memcpy(msg_area, c.area.data(), c.area.size());
        msg_length = c.length;
        show_text_message();
        EXPECT_EQ(screen_text(1, 23, 74), "MESSAGE: " + c.shown + std::string(65 - c.shown.size(), ' '));
        EXPECT_EQ(screen_text(75, 23, 1), " ");
    }
}

// The sender stops a file part way (it shrank while sending) and says so:
// the transfer ends at once, nothing takes the name, what arrived stays under
// the temporary name, and the field, the panel and the title say so; a later
// copy of the name that arrives whole removes it. The same words typed as a
// text, or the word for another name, are texts and nothing more.
TEST_F(Receive, AFileTheSenderStopsEndsAtOnce) {
    struct Case {
        const char* what;
        std::string name;
        Bytes text;
        int ends;
        std::string status;  // once the text is in
    };
    const std::string stopped = "'grow.bin' not received completely: the sender stopped it";
    const Case cases[] = {
        {"the sender's word", "grow.bin", given_up("grow.bin"), 1, stopped},
        {"the same words typed", "grow.bin", msg_text("'grow.bin' was not sent completely"), 0,
         "Recieving: 19 kb left"},
        {"the word for another name", "grow.bin", given_up("other.bin"), 0, "Recieving: 19 kb left"},
        {"the word for a refused file", ".grow", given_up(".grow"), 1,
         "Cannot receive '.grow': name starts with a dot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -rf * .[!.]*"), 0);
        companion_reset();
        fake.sent.clear();
        Bytes data = pattern(30000);
        fake_queue(msg_header(30000, c.name));
        for (int i = 0; i < 12; i++) fake_queue(msg_block(i, slice(data, (size_t)i * 1000, 1000)));
        fake_queue(c.text);
        ASSERT_EQ(run_queue(), 1);

        EXPECT_EQ(screen_text(1, 23, 9 + (int)text_of(c.text).size()), "MESSAGE: " + text_of(c.text));
        EXPECT_EQ(status_field(), c.status);
        EXPECT_EQ(acks_sent(), 12);
        EXPECT_EQ(fake.sent.size(), 12u);  // nothing but the acknowledgements goes back
        std::string title;
        std::string shown = panel_text(&title);
        EXPECT_FALSE(exists(c.name));
        if (!c.ends) {
            EXPECT_NE(title.find("receiving grow.bin 40%"), std::string::npos) << title;
            for (int i = 12; i < 30; i++) fake_queue(msg_block(i, slice(data, (size_t)i * 1000, 1000)));
            ASSERT_EQ(run_queue(), 1);
            Bytes got;
            ASSERT_TRUE(read_file("grow.bin", &got));
            EXPECT_EQ(got, data);
            continue;
        }
        EXPECT_EQ(title.substr(title.size() - 5), " idle") << title;
        EXPECT_NE(shown.find("Moving\n (nothing)\n"), std::string::npos) << shown;
        if (c.name == ".grow") {
            EXPECT_TRUE(temp_names().empty());
            continue;
        }
        EXPECT_NE(shown.find(stopped), std::string::npos) << shown;
        std::vector<std::string> temps = temp_names();
        ASSERT_EQ(temps.size(), 1u);
        Bytes got;
        ASSERT_TRUE(read_file(temps[0], &got));
        EXPECT_EQ(got, slice(data, 0, 12000));

        Bytes whole = pattern(2500, 3);
        queue_file("grow.bin", whole);
        ASSERT_EQ(run_queue(), 1);
        ASSERT_TRUE(read_file("grow.bin", &got));
        EXPECT_EQ(got, whole);
        EXPECT_TRUE(temp_names().empty());
    }
}

// Names too long to keep whole in ".NAME.korvel-part" that begin alike:
// each keeps its own temporary file, so one that arrives whole never removes
// what an interrupted transfer of the other left, and removes its own
// leftover. A name that fits keeps exactly ".NAME.korvel-part".
TEST_F(Receive, LongNamesThatBeginAlikeKeepTheirOwnTemporaryFiles) {
    const std::string fits(231, 'f');
    queue_file(fits, pattern(3000));
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(temp_names(), (std::vector<std::string>{"." + fits + ".korvel-part"}));
    ASSERT_EQ(run_queue(), 1);
    ASSERT_EQ(unlink(fits.c_str()), 0);

    struct Case {
        const char* what;
        std::string first, second;
    };
    const Case cases[] = {
        {"one byte longer than fits", std::string(232, 'a'), std::string(231, 'a') + "b"},
        {"the longest names", std::string(240, 'n') + std::string(15, '1'), std::string(240, 'n') + std::string(15, '2')},
        // Two-byte characters: the cut never splits one.
        {"UTF-8", std::string(240, 'x') + "\xc3\xa9" "1", std::string(240, 'x') + "\xc3\xa9" "2"},
        {"UTF-8 at the cut", "x" + [] { std::string e; for (int i = 0; i < 120; i++) e += "\xc3\xa9"; return e; }() + "1",
         "x" + [] { std::string e; for (int i = 0; i < 120; i++) e += "\xc3\xa9"; return e; }() + "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -rf * .[!.]*"), 0);
        Bytes data = pattern(3000);
        // The first is cut off after one block; its leftover stays.
        fake_queue(msg_header(3000, c.first));
        fake_queue(msg_block(0, slice(data, 0, 1000)));
        ASSERT_EQ(run_queue(), 1);
        receive_end();
        std::vector<std::string> first_temps = temp_names();
        ASSERT_EQ(first_temps.size(), 1u);
        const std::string& temp = first_temps[0];
        EXPECT_LE(temp.size() + 11, (size_t)MAX_NAME_BYTES);  // room for ".N" after it
        EXPECT_EQ(temp.substr(temp.size() - 12), ".korvel-part");
        size_t at = 1;
        while (at < temp.size() && temp[at] == c.first[at - 1]) at++;
        EXPECT_GT(at, 200u) << temp;  // the name's beginning shows
        EXPECT_EQ(temp[at], '~') << temp;
        EXPECT_NE((unsigned char)temp[at - 1] & 0xC0, 0xC0u) << "a character cut in two";

        // The second arrives whole: the first's leftover stays.
        queue_file(c.second, data);
        ASSERT_EQ(run_queue(), 1);
        EXPECT_TRUE(exists(c.second));
        EXPECT_EQ(temp_names(), first_temps);
        // The first arrives whole: its own leftover goes.
        queue_file(c.first, data);
        ASSERT_EQ(run_queue(), 1);
        Bytes got;
        ASSERT_TRUE(read_file(c.first, &got));
        EXPECT_EQ(got, data);
        EXPECT_TRUE(temp_names().empty());
    }
}

// A header comes while the directory shown is gone: the station moves to
// the nearest one above, and the screen lists that one, with the file that
// is arriving there, even when it looks like the empty one that was removed.
TEST_F(Receive, AHeaderAfterTheDirectoryShownWentListsWhereTheFileGoes) {
    ASSERT_EQ(mkdir("gone", 0700), 0);
    ASSERT_EQ(chdir("gone"), 0);
    scan_directory();
    draw_screen();
    ASSERT_EQ(rmdir((dir + "/gone").c_str()), 0);
    queue_file("y.bin", pattern(5000));
    ASSERT_EQ(loop_step(), 1);

    char now[4096];
    ASSERT_TRUE(dir_current(now, sizeof now));
    EXPECT_EQ(std::string(now), dir);
    EXPECT_EQ(screen_text(3, 5, 18), ".y.bin.korvel-part");
    EXPECT_EQ(status_field(), "Recieving 'y.bin' (5000 bytes)...");
    ASSERT_EQ(run_queue(), 1);
    EXPECT_EQ(screen_text(3, 5, 5), "y.bin");
}

// A file that replaces an older one says so in the field and in the history;
// the notice stays when this station's own send ends right after it, and
// goes with the next status text.
TEST_F(Receive, TheReplacedNoticeOutlivesTheEndOfAnOwnSend) {
    companion_reset();
    write_file("theirs.bin", {'o', 'l', 'd'});
    write_file("mine.bin", pattern(2000, 1));
    Bytes theirs = pattern(900, 2);
    fake.on_send = [&](const Bytes& m) {
        if (m[0] != MSG_BLOCK) return;
        // The peer's whole file comes before the acknowledgement of the last block.
        if (get32(&m[1]) == 1) queue_file("theirs.bin", theirs);
        fake_queue(msg_ack());
    };
    scan_directory();
    ASSERT_EQ(press_f1_on_listed("mine.bin"), 1);
    fake.on_send = nullptr;

    const std::string notice = "'theirs.bin' replaced; the old file is 'theirs.bin~'";
    Bytes got;
    ASSERT_TRUE(read_file("theirs.bin", &got));
    EXPECT_EQ(got, theirs);
    EXPECT_EQ(status_field(), notice);
    EXPECT_NE(panel_text(nullptr).find(notice), std::string::npos);
    queue_file("next.bin", pattern(100));
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "Recieving 'next.bin' (100 bytes)...");
}

}  // namespace
