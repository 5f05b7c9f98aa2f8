// What this process allows others to see of it: the host and the station
// hold link keys and the join code in memory, so neither leaves a core dump
// nor lets another process of the same user attach to it.
#pragma once

namespace korvel {

int process_keep_private();  // 1 when core dumps and attaching are off

}  // namespace korvel
