// The sender's walk over a file's data and holes (holes.h). The file system
// says where data and holes lie in its own units (pages, blocks of 4 KiB);
// a hole goes as its length only where it covers whole blocks of 1000, so
// a block that is partly data goes whole, its zeros with it.
#include "protocol/holes.h"

#include "platform/files.h"
#include "protocol/wire.h"

namespace korvel {

int hole_span(int fd, int64_t at, int64_t size, int64_t* hole_end, int64_t* data_end) {
    int64_t data = 0, hole = 0;
    if (!file_find_data(fd, at, &data, &hole)) return 0;
    if (data > size) data = size;
    if (hole > size) hole = size;
    if (data < at) {
        *hole_end = at;
        *data_end = size;
        return 1;
    }
    // The hole ends at the start of the block its data begins in; the data
    // runs to the end of the block the next hole begins in.
    *hole_end = data >= size ? size : data / BLOCK_SIZE * BLOCK_SIZE;
    int64_t end = (hole + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    *data_end = end > size ? size : end;
    if (*data_end < *hole_end) *data_end = *hole_end;
    return 1;
}

}  // namespace korvel
