// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace zorvane {

// A new version 4 UUID from the kernel's random generator (libsodium's when
// that fails), in its hyphenated lower-case form of 36 characters ("1b4e28ba-2fa1-4d2e-8b6c-0c5f3a9d7e21").
std::string new_uuid_v4();

}  // namespace zorvane
