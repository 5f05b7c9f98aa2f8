// The hash's update through the library's run-time choice of AVX-512, AVX2
// or SSE2 (more than twice as fast as its plain build on a processor with
// the wider units); the reset and the digest stay the plain ones, which work
// on the same state.
#include "protocol/check_update.h"

#define XXH_DISPATCH_DISABLE_REPLACE  // only the update is called by this name
#include <xxh_x86dispatch.h>

namespace korvel {

int check_update(XXH3_state_t* state, const void* data, size_t n) {
    return XXH3_128bits_update_dispatch(state, data, n) == XXH_OK;
}

}  // namespace korvel
