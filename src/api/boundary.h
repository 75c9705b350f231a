// Nothing thrown may cross the C boundary: a failure inside becomes the function's failure result.
#pragma once

namespace mirdane {

template <typename Result, typename Body>
Result guardBoundary(Result failure, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace mirdane
