/*
 * Makes each secret from a new UUID, wrapped through the private constructor.
 */
#include "zorvane/orchestrator/transient_secret.h"

#include "zorvane/utils/uuid.h"

namespace zorvane::orchestrator {

TransientSecret TransientSecret::generate() { return TransientSecret(new_uuid_v4()); }

}  // namespace zorvane::orchestrator
