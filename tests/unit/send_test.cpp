// File sending against the scripted host: the messages a send produces, what
// the status field shows, and how the wait for each acknowledgement handles
// whatever else the peer sends.
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/key_codes.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

class SendFile : public TransferTest {
protected:
    // F1 on `name`, through the main loop as the user would press it.
    int press_f1_on(const std::string& name) {
        scan_directory();
        return press_f1_on_listed(name);
    }
};

TEST_F(SendFile, HeaderAndBlocksFollowTheFile) {
    struct Case {
        size_t size;
        std::vector<int32_t> blocks;
        std::vector<std::string> statuses;  // as the field shows them, in order
    };
    const Case cases[] = {
        {0, {}, {"Sending file...", "F1: Send file"}},
        {1, {1}, {"Sending file...", "F1: Send file"}},
        {1000, {1000}, {"Sending file...", "F1: Send file"}},
        {1001, {1000, 1}, {"Sending file...", "F1: Send file"}},
        {49999, std::vector<int32_t>(49, 1000), {"Sending file...", "Sending (0 bytes left)", "F1: Send file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fake_host_setup();
        status_log.clear();
        logged_host = int_install(HOST_SERVICE, logging_host);
        draw_screen();
        fake_auto_ack();
        std::vector<int32_t> blocks = c.blocks;
        if (c.size == 49999) blocks.push_back(999);
        Bytes data = pattern(c.size);
        write_file("file.bin", data);

        EXPECT_EQ(press_f1_on("file.bin"), 1);
        log_status();

        ASSERT_EQ(fake.sent.size(), blocks.size() + 1);
        EXPECT_EQ(fake.sent[0], msg_header((int32_t)c.size, "file.bin"));
        Bytes carried;
        for (size_t i = 0; i < blocks.size(); i++) {
            const Bytes& m = fake.sent[i + 1];
            ASSERT_EQ(m.size(), (size_t)blocks[i] + 10);
            EXPECT_EQ(m[0], MSG_BLOCK);
            EXPECT_EQ(get32(&m[1]), (int32_t)i);
            EXPECT_EQ(get32(&m[5]), blocks[i]);
            carried.insert(carried.end(), m.begin() + 9, m.begin() + 9 + blocks[i]);
        }
        EXPECT_EQ(carried, data);
        EXPECT_EQ(status_log, c.statuses);
        EXPECT_TRUE(fake.incoming.empty());
        // The turn went on to poll once after the send.
        EXPECT_EQ(fake.receives, (int)blocks.size() + 1);
    }
}

TEST_F(SendFile, FilesThatCannotBeSentSendNothing) {
    int fd = open("huge", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)1 << 31), 0);
    close(fd);
    write_file("gone", Bytes{1, 2, 3});
    write_file("pipe", Bytes{1, 2, 3});
    scan_directory();
    // Both change after the list was read.
    ASSERT_EQ(unlink("gone"), 0);
    ASSERT_EQ(unlink("pipe"), 0);
    ASSERT_EQ(mkfifo("pipe", 0600), 0);

    struct Case {
        std::string name;
        std::string status;
        std::string row24;
    };
    const Case cases[] = {
        {"pipe", "Cannot send 'pipe': not a regular file", "Send:"},
        {"huge", "Cannot send 'huge': 2 GB or more is too large", "Send:"},
        {"gone", "File not found.", "Send:"},  // never at the cursor, on the typing line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        draw_screen();
        con_goto(1, 24);
        view.selected = -1;
        for (int i = 0; i < entry_count; i++)
            if (c.name == entries[i].name) view.selected = i;
        ASSERT_GE(view.selected, 0);
        con_push_key(KEY_F1);
        EXPECT_EQ(loop_step(), 1);
        EXPECT_TRUE(fake.sent.empty());
        EXPECT_EQ(fake.receives, 0);  // the turn ends without a poll
        EXPECT_EQ(status_field(), c.status);
        EXPECT_EQ(screen_text(1, 24, (int)c.row24.size()), c.row24);
    }
}

// The file is read ahead in large pieces: a file longer than several of
// them arrives whole and in order; one that grows while it is sent gives the
// size its header promised; and the next file sent (most likely under the
// same descriptor number) carries its own bytes, nothing read ahead of the last.
TEST_F(SendFile, FilesReadAheadCarryExactlyTheirOwnBytes) {
    const struct {
        const char* name;
        Bytes data;
        size_t grows_by;  // appended once the header has gone
    } files[] = {{"big.bin", pattern(300001, 3), 0}, {"grows.bin", pattern(2500, 4), 3000}, {"small.bin", pattern(2500, 5), 0}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        write_file(f.name, f.data);
        std::string name = f.name;
        size_t grows_by = f.grows_by;
        fake.on_send = [name, grows_by](const Bytes& m) {
            if (m[0] == MSG_FILE_HEADER && grows_by > 0) {
                FILE* out = fopen(name.c_str(), "ab");
                ASSERT_NE(out, nullptr);
                Bytes more = pattern(grows_by, 9);
                fwrite(more.data(), 1, more.size(), out);
                fclose(out);
            }
            if (m[0] == MSG_BLOCK) fake_queue(msg_ack());
        };
        fake.sent.clear();
        EXPECT_EQ(press_f1_on(f.name), 1);
        ASSERT_GE(fake.sent.size(), 1u);
        EXPECT_EQ(fake.sent[0], msg_header((int32_t)f.data.size(), f.name));
        Bytes carried;
        for (size_t i = 1; i < fake.sent.size(); i++) {
            const Bytes& m = fake.sent[i];
            ASSERT_EQ(m[0], MSG_BLOCK);
            carried.insert(carried.end(), m.begin() + 9, m.begin() + 9 + get32(&m[5]));
        }
        EXPECT_TRUE(carried == f.data);
    }
}

TEST_F(SendFile, AFileThatShrinksIsNotReportedAsSent) {
    write_file("shrinks", pattern(3000));
    fake.on_send = [](const Bytes& m) {
        if (m[0] == MSG_FILE_HEADER) {
            EXPECT_EQ(truncate("shrinks", 1500), 0);
        }
        if (m[0] == MSG_BLOCK) fake_queue(msg_ack());
    };
    EXPECT_EQ(press_f1_on("shrinks"), 1);
    ASSERT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.sent[0], msg_header(3000, "shrinks"));
    EXPECT_EQ(fake.sent[1].size(), 1010u);
    EXPECT_EQ(text_of(fake.sent[2]), "'shrinks' was not sent completely");
    // A plain text to a station of the five messages; one of this version
    // reads the mark after it and ends the transfer.
    EXPECT_TRUE(msg_is_given_up(fake.sent[2].data(), (int)fake.sent[2].size(), "shrinks"));
    EXPECT_EQ(status_field(), "'shrinks' not sent completely: it shrank while sending");

    // The same words typed right after, through the same area, are a text and nothing more.
    fake.on_send = nullptr;
    for (char ch : text_of(fake.sent[2])) con_push_key((unsigned char)ch);
    con_push_key(KEY_ENTER);
    while (con_kbhit()) ASSERT_EQ(loop_step(), 1);
    ASSERT_EQ(fake.sent.size(), 4u);
    EXPECT_EQ(text_of(fake.sent[3]), text_of(fake.sent[2]));
    EXPECT_FALSE(msg_is_given_up(fake.sent[3].data(), (int)fake.sent[3].size(), "shrinks"));
}

// The peer sends a file of its own and a text while this station waits for
// its acknowledgements; the peer's blocks make this station send its own
// acknowledgements through the same message area.
TEST_F(SendFile, TheWaitHandlesThePeersFileAndTexts) {
    Bytes mine = pattern(2500, 1), theirs = pattern(2200, 2);
    write_file("mine.bin", mine);
    fake.on_send = [&](const Bytes& m) {
        if (m[0] != MSG_BLOCK) return;
        int32_t number = get32(&m[1]);
        if (number == 0) fake_queue(msg_header(2200, "theirs.bin"));
        fake_queue(msg_block(number, Bytes(theirs.begin() + number * 1000,
                                           theirs.begin() + std::min<int32_t>(2200, (number + 1) * 1000))));
        // After the peer's file completed and redrew the screen, so the line stays.
        if (number == 2) fake_queue_text("hello there");
        fake_queue(msg_ack());
    };
    EXPECT_EQ(press_f1_on("mine.bin"), 1);
    EXPECT_TRUE(fake.incoming.empty());  // every acknowledgement was taken as one

    std::vector<int> types;
    for (const Bytes& m : fake.sent) types.push_back(m[0]);
    EXPECT_EQ(types, (std::vector<int>{MSG_FILE_HEADER, MSG_BLOCK, MSG_ACK, MSG_BLOCK, MSG_ACK, MSG_BLOCK, MSG_ACK}));
    Bytes got;
    ASSERT_TRUE(read_file("theirs.bin", &got));
    EXPECT_EQ(got, theirs);
    EXPECT_EQ(screen_text(1, 23, 20), "MESSAGE: hello there");
    EXPECT_EQ(run_end, 0);
}

TEST_F(SendFile, TheRunEndsWhenTheWaitSeesItsEnd) {
    struct Case {
        const char* what;
        Bytes message;  // arrives in place of the first acknowledgement; empty: the link is lost
        int end;
        std::string typing_line;  // the standard-output text lands where the cursor waits
    };
    const Case cases[] = {
        {"quit notice", msg_text("\x1b"), END_PEER, ""},
        {"lost link", Bytes{}, END_PEER, ""},
        {"block out of order", msg_block(3, Bytes(10, 'x')), END_OUT_OF_SYNC, "ERR: Out of sync"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host_setup();
        con.screen_up = 1;
        write_file("big.bin", pattern(5000));
        fake.on_send = [&](const Bytes& m) {
            if (m[0] != MSG_BLOCK) return;
            if (c.message.empty()) {
                fake.lost = 1;
            } else {
                fake_queue(c.message);
            }
        };
        EXPECT_EQ(press_f1_on("big.bin"), 0);
        EXPECT_EQ(run_end, c.end);
        ASSERT_EQ(fake.sent.size(), 2u);  // the header and the first block, nothing after
        EXPECT_EQ(screen_text(7, 24, (int)c.typing_line.size()), c.typing_line);
    }
}

TEST_F(SendFile, EscEndsAWaitThatThePeerNeverAnswers) {
    fake_host_setup();
    write_file("big.bin", pattern(5000));
    fake.on_send = [&](const Bytes& m) {
        // The peer stays silent; the user types, then gives up with Esc.
        if (m[0] == MSG_BLOCK) {
            con_push_key('x');
            con_push_key(KEY_F1);
            con_push_key(KEY_ESC);
        }
    };
    EXPECT_EQ(press_f1_on("big.bin"), 0);
    EXPECT_EQ(run_end, END_ESC);
    ASSERT_EQ(fake.sent.size(), 3u);  // the header, the first block, the quit notice
    EXPECT_TRUE(msg_is_quit_notice(fake.sent[2].data(), (int)fake.sent[2].size()));
    EXPECT_EQ(fake.sent[2].size(), 6u);
}

// Acknowledgements that are always there at once never keep the wait
// waiting; Esc is still found at the next block, behind 300 other keys.
TEST_F(SendFile, EscEndsASendWhoseAcknowledgementsNeverWait) {
    fake_host_setup();
    write_file("big.bin", pattern(200000));
    int blocks = 0;
    fake.on_send = [&](const Bytes& m) {
        if (m[0] != MSG_BLOCK) return;
        fake_queue(msg_ack());
        if (++blocks == 10) {
            for (int i = 0; i < 300; i++) con_push_key('k');
            con_push_key(KEY_ESC);
        }
    };
    EXPECT_EQ(press_f1_on("big.bin"), 0);
    EXPECT_EQ(run_end, END_ESC);
    EXPECT_EQ(blocks, 10);
    ASSERT_FALSE(fake.sent.empty());
    EXPECT_TRUE(msg_is_quit_notice(fake.sent.back().data(), (int)fake.sent.back().size()));
}

}  // namespace
