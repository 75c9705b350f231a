// One listing of the present interfaces, ended exactly once when its scope ends (also when the
// code walking it throws): findBoard's scan and the Linux node listing both walk one.
#pragma once

#include "platform/platform.h"

namespace mirdane {

class ListingScope {
 public:
  ListingScope() : begun_(platform::beginListing()) {}
  ~ListingScope() { platform::endListing(begun_.listing); }
  ListingScope(const ListingScope&) = delete;
  ListingScope& operator=(const ListingScope&) = delete;

  platform::Listing listing() const { return begun_.listing; }
  bool noMemory() const { return begun_.noMemory; }

 private:
  platform::BegunListing begun_;
};

}  // namespace mirdane
