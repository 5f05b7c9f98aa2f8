// Memory buffers between the stations (data.cpp): a data header, then the
// same numbered, acknowledged blocks as a file. Nothing in the station
// moves a buffer yet: both ends are called by tests (tests).
#pragma once
#include <cstdint>

namespace korvel {

enum { MAX_DATA_TOTAL = 65530 };  // a memory buffer fits one 64 KB segment with its 5 spare bytes

int send_data(const uint8_t* data, int32_t tag, int32_t length);  // 1 when every block was acknowledged
// 1 when the whole buffer arrived; 0 when it was refused, cut short or not allocated.
int receive_data(uint8_t** buffer, int32_t* length);

}  // namespace korvel
