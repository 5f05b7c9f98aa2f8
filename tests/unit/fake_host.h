// A scripted host for unit tests: installed at the host's interrupt, it
// records every message the station sends and answers receive requests from
// a queue of messages, with nothing waiting once the queue is empty.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "message_bytes.h"

namespace korvel {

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
void fake_auto_ack();  // every block or hole sent is answered by an acknowledgement

}  // namespace korvel
