// The hash's update where the library offers no run-time choice of vector
// code: its plain build.
#include "protocol/check_update.h"

namespace korvel {

int check_update(XXH3_state_t* state, const void* data, size_t n) {
    return XXH3_128bits_update(state, data, n) == XXH_OK;
}

}  // namespace korvel
