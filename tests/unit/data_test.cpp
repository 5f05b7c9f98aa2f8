// Memory transfer: a buffer between two stations in two processes joined by
// a socket pair, each with the real resident handler, and the receiver's
// refusals against the scripted host.
#include <sys/socket.h>
#include <sys/wait.h>

#include <sstream>

#include "platform/memory.h"
#include "protocol/data.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

class Data : public TransferTest {};

// Puts this process's station on the link `fd` as `station`, with the real
// resident handler behind a status logger.
void join_link(int station, int fd) {
    host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, station, fd);
    resident_install();
    korvel::link = (LinkBlock*)mem_linear(LINK_BLOCK_ADDR);
    msg_area = mem_linear(LINK_BLOCK_ADDR + 16);
    // The stations are numbered 1 and 2, so subtracting from 3 gives the other one: 3 - 1 = 2 and
    // 3 - 2 = 1.
    peer_station = 3 - station;
    // Comes after resident_install, so that the logger sits on top and logged_host keeps the
    // resident handler it replaced.
    logged_host = int_install(HOST_SERVICE, logging_host);
    status_log.clear();
}

std::string joined(const std::vector<std::string>& texts) {
    std::string s;
    for (const std::string& t : texts) s += t + "|";
    return s;
}

TEST_F(Data, ABufferCrossesBetweenTwoStations) {
    // Made before the fork, so the child holds the same 2500 bytes to compare with what it
    // receives.
    const Bytes data = pattern(2500, 3);
    int sv[2], report[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The receiving station: fresh memory of its own, station 2.
        close(sv[0]);
        close(report[0]);
        mem_create();
        con_reset();
        join_link(2, sv[1]);
        uint8_t* buffer = nullptr;
        int32_t length = -1;
        int result = receive_data(&buffer, &length);
        log_status();
        std::ostringstream out;
        out << result << " " << length << " " << (buffer && Bytes(buffer, buffer + 2500) == data) << " "
            << joined(status_log);
        std::string s = out.str();
        ssize_t put = write(report[1], s.data(), s.size());
        // Leaves without running the test framework's exit work a second time in the forked copy;
        // the status tells the parent whether the whole report was written.
        _exit(put == (ssize_t)s.size() ? 0 : 1);
    }
    close(sv[1]);
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe.
    close(report[1]);
    join_link(1, sv[0]);
    draw_screen();

    EXPECT_EQ(send_data(data.data(), 0x5A5A1234, 2500), 1);
    log_status();
    // The sender's count falls after each block: 2500 - 1000 = 1500, then 500, then 0 once the
    // last 500 bytes are out.
    EXPECT_EQ(joined(status_log),
              "Sending data...|Sending data... (1500 bytes left)|Sending data... (500 bytes left)|"
              "Sending data... (0 bytes left)|F1: Send file|");
    EXPECT_EQ(screen_text(7, 24, 1), ".");  // written at the cursor, after the typed text

    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The report opens with the result, the length and whether the bytes matched. The receiver's
    // count shows what is still to come, so it starts at 2500 and stops at 500.
    EXPECT_EQ(got,
              "1 2500 1 Recieving data...|Recieving data (2500 bytes left)|Recieving data (1500 bytes left)|"
              "Recieving data (500 bytes left)|F1: Send file|");
    link_close(&res_link);
}

// The scripted peer: what the sender puts on the wire, blocks and tag.
TEST_F(Data, TheHeaderCarriesTotalAndTag) {
    // Has to be in place before send_data, which runs to its end in a single call and takes its
    // acknowledgements from the queue meanwhile.
    fake_auto_ack();
    Bytes data = pattern(2500);
    EXPECT_EQ(send_data(data.data(), -7, 2500), 1);
    ASSERT_EQ(fake.sent.size(), 4u);
    EXPECT_EQ(fake.sent[0], msg_data_header(2500, -7));
    const int32_t sizes[] = {1000, 1000, 500};
    for (int i = 0; i < 3; i++) {
        // A block message is 10 bytes longer than its data; the block's number is at offset 1 and
        // its size at offset 5.
        EXPECT_EQ(fake.sent[i + 1].size(), (size_t)sizes[i] + 10);
        EXPECT_EQ(get32(&fake.sent[i + 1][1]), i);
        EXPECT_EQ(get32(&fake.sent[i + 1][5]), sizes[i]);
    }
}

TEST_F(Data, TheReceiverTakesOnlyWhatFitsTheBuffer) {
    struct Case {
        const char* what;
        std::vector<Bytes> messages;
        int result;
        int32_t length;
        // A refusal can still leave a buffer: of the failing cases, only the total of 65531 ends
        // with none.
        int has_buffer;
        // Only accepted blocks are acknowledged. With a total of 1500, a first block of 1000
        // leaves 500, so a second block of 1000 is refused and the count stays at 1.
        int acks;
        std::string typing_line;
    };
    const Bytes full = pattern(1000);
    const Case cases[] = {
        {"any tag, other messages dropped", {msg_text("hi"), msg_data_header(1500, 99), msg_ack(),
                                               msg_block(0, full), msg_block(1, Bytes(500, 'z'))},
         1, 1500, 1, 2, ""},
        {"a total of 0", {msg_data_header(0, 1)}, 1, 0, 1, 0, ""},
        {"a negative total", {msg_data_header(-3, 1)}, 1, 0, 1, 0, ""},
        {"a total above 65,530", {msg_data_header(65531, 1)}, 0, 0, 0, 0, "ERR: Out of sync"},
        {"the largest total", {msg_data_header(65530, 1), msg_block(0, full)}, 0, 65530, 1, 1, ""},
        {"a block past the total", {msg_data_header(1500, 1), msg_block(0, full), msg_block(1, full)},
         0, 1500, 1, 1, "ERR: Out of sync"},
        {"a block out of order", {msg_data_header(1500, 1), msg_block(1, full)}, 0, 1500, 1, 0, "ERR: Out of sync"},
        {"the peer's quit notice", {msg_data_header(1500, 1), msg_text("\x1b")}, 0, 1500, 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole fake, so the queue and the lost flag have to be set again after it
        // for each case.
        fake_host_setup();
        con.screen_up = 1;
        for (const Bytes& m : c.messages) fake_queue(m);
        fake.lost = 1;  // once the queue is empty the link is lost: no wait goes on forever
        uint8_t* buffer = nullptr;
        int32_t length = -1;
        EXPECT_EQ(receive_data(&buffer, &length), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(buffer != nullptr, c.has_buffer == 1);
        EXPECT_EQ((int)fake.sent.size(), c.acks);
        EXPECT_EQ(screen_text(7, 24, (int)c.typing_line.size()), c.typing_line);
        // Only the first case gets here: the other cases with a length of 1500 end in a refusal,
        // and their partly filled buffers are not compared.
        if (c.result && c.length == 1500) {
            EXPECT_EQ(Bytes(buffer, buffer + 1000), full);
            EXPECT_EQ(Bytes(buffer + 1000, buffer + 1500), Bytes(500, 'z'));
        }
        // The buffer is the caller's to free, after a refusal too; free accepts a null pointer.
        free(buffer);
    }
}

}  // namespace
