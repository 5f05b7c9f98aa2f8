/*
 * Builds messages as byte vectors: a type byte, then any numbers through put32, then any text or
 * data, and zeros to close.
 */
#include "message_bytes.h"

#include <cstring>

#include "protocol/messages.h"

namespace korvel {

Bytes msg_text(const std::string& text) {
    // The type byte and four closing zeros, so "hi" gives 7 bytes.
    Bytes m(text.size() + 5, 0);
    m[0] = MSG_TEXT;
    memcpy(m.data() + 1, text.data(), text.size());
    return m;
}

Bytes msg_header(int32_t size, const std::string& name) {
    Bytes m(name.size() + 6, 0);
    m[0] = MSG_FILE_HEADER;
    put32(m.data() + 1, size);
    memcpy(m.data() + 5, name.data(), name.size());
    return m;
}

Bytes msg_block(int32_t number, const Bytes& data) {
    Bytes m(data.size() + 10, 0);
    m[0] = MSG_BLOCK;
    put32(m.data() + 1, number);
    put32(m.data() + 5, (int32_t)data.size());
    // An empty vector's data() may be null, which memcpy does not allow even for 0 bytes.
    if (!data.empty()) memcpy(m.data() + 9, data.data(), data.size());
    return m;
}

Bytes msg_ack() { return Bytes{MSG_ACK, 0}; }

Bytes msg_data_header(int32_t total, int32_t tag) {
    Bytes m(10, 0);
    m[0] = MSG_DATA_HEADER;
    put32(m.data() + 1, total);
    put32(m.data() + 5, tag);
    return m;
}

}  // namespace korvel
