// A scripted host for unit tests: installed at the host's interrupt, it
// records every message the station sends and answers receive requests from
// a queue of messages, with nothing waiting once the queue is empty.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace korvel {

typedef std::vector<uint8_t> Bytes;

struct FakeHost {
    std::vector<Bytes> sent;           // each message as sent: `length` bytes of the area
    std::deque<Bytes> incoming;        // answered one per receive request
    int receives = 0;                  // receive requests seen
    int lost = 0;                      // once set with nothing queued: answer with the quit notice
    std::function<void(const Bytes&)> on_send;  // runs after each send is recorded
};

extern FakeHost fake;

// Fresh conventional memory with a control block at LINK_BLOCK_ADDR, the
// station attached to it as `own_station`, the fake at the service interrupt,
// a blank console and an empty key queue.
void fake_host_setup(int own_station = 1);
void fake_queue(const Bytes& message);
void fake_queue_text(const std::string& text);
void fake_auto_ack();  // every block sent is answered by an acknowledgement

Bytes msg_text(const std::string& text);
Bytes msg_header(int32_t size, const std::string& name);
Bytes msg_block(int32_t number, const Bytes& data);
Bytes msg_ack();
Bytes msg_data_header(int32_t total, int32_t tag);

// A fresh directory under the temp dir, made current; leave() goes back to
// where the test was and removes the directory with everything in it.
struct ScratchDir {
    std::string old_dir, dir;
    int enter(const char* tag);
    int leave();
};

std::string screen_row(int row);                  // the characters of a row, as UTF-8
std::string screen_text(int col, int row, int n);  // n columns from col, each character with its marks (a wide character's second cell adds nothing)
int cell_fg(int col, int row);
int cell_bg(int col, int row);

}  // namespace korvel
