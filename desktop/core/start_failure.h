// The text of the dialog that ends a failed embedded start at its first
// step, the creation of the orchestrator: what failed, and the way out.
//
// Most failures leave nothing to do but to try again. One does not: another
// orchestrator (an agent started by hand, the registered agent that did not
// answer in time) holds the data directory, and trying again cannot help
// while it runs. Its refusal names the holder's pid ("... is in use by
// another orchestrator (pid 4242)", or "(pid unknown)"), and the dialog then
// names the two ways out: stop that process, or go on with that
// orchestrator instead.
#pragma once

#include <string>
#include <string_view>

namespace zorvane::desktop {

std::string initialization_failure_text(std::string_view error);

}  // namespace zorvane::desktop
