// A file's holes as the sender sends them: where, from a block's start, the
// zeros that its file system holds as a hole end, and how far the blocks of
// data after them run, each in whole blocks so that block numbers keep
// counting the file's bytes in thousands (MSG_HOLE, protocol/README.md).
#pragma once
#include <cstdint>

namespace korvel {

// From `at` (a block's start) of a file offered with `size` bytes: [at,
// *hole_end) is a hole that goes as its length (empty when data begins in
// at's block), and [*hole_end, *data_end) goes as blocks, up to the start of
// the next hole that covers a whole block, or the file's end. A file that
// ends before `at` now has no hole there: its blocks find it short. It
// moves the file's offset (file_read_from reads on). 0 when the file system
// could not say, with errno set.
int hole_span(int fd, int64_t at, int64_t size, int64_t* hole_end, int64_t* data_end);

}  // namespace korvel
