// What an open channel carries on Linux: the hidraw descriptor and the state of its writes. The
// platform's Channel handle is a pointer to one of these, so it is never nullptr nor all bits set.
#pragma once

#include <sys/types.h>

#include "platform/platform.h"

namespace mirdane::platform {

struct PendingWrite;

struct HidrawChannel {
  int fd = -1;
  dev_t node = 0;  // the node's device number
  // A wait on this node has run out before: writes run on a helper thread, so that one the
  // kernel holds on to cannot hold the caller past its bound.
  bool guarded = false;
  // A helper's write that outlived its wait and is still inside the kernel; nullptr when none.
  PendingWrite* stuck = nullptr;
};

inline HidrawChannel& asHidraw(Channel channel) { return *static_cast<HidrawChannel*>(channel); }

}  // namespace mirdane::platform
