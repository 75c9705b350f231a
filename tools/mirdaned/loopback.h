// Whether a host names this machine alone: 127.0.0.0/8, ::1 in any spelling (::1, 0:0:0:0:0:0:0:1,
// [::1], the IPv4-mapped ::ffff:127.0.0.1), or "localhost"; with or without ":PORT". Every place
// that treats loopback differently (the listen rules, the Host check, the MQTT password warning)
// asks this one function, so they cannot disagree about what loopback is.
#pragma once

#include <optional>
#include <string>

namespace mirdane::daemon {

// True or false for a host that is an address or "localhost", with or without a port; nothing
// for text that is neither.
std::optional<bool> loopbackHost(const std::string& host);

// The same, with text that is no address counted as not loopback.
bool namesLoopbackHost(const std::string& host);

}  // namespace mirdane::daemon
