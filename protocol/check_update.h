// The running hash's update step, in the widest vector code this processor
// runs: a file's bytes pass through it twice a copy (once on each side), so
// it is worth a choice at run time. The build picks the source: the
// library's run-time choice where it offers one (x86), its plain update
// elsewhere; both give the same hash.
#pragma once
#include <cstddef>

#define XXH_STATIC_LINKING_ONLY  // the state's size, so that it needs no allocation
#include <xxhash.h>

namespace korvel {

int check_update(XXH3_state_t* state, const void* data, size_t n);  // 1 when it was added

}  // namespace korvel
