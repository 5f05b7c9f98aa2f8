// The station's messages as tests write them by hand, byte by byte, so that
// a test checks the station's own builders and readers against an
// independent account of the layout.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

typedef std::vector<uint8_t> Bytes;

Bytes msg_text(const std::string& text);
Bytes msg_header(int32_t size, const std::string& name);
Bytes msg_block(int32_t number, const Bytes& data);
Bytes msg_ack();
Bytes msg_data_header(int32_t total, int32_t tag);

}  // namespace korvel
