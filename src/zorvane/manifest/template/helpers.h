// The engine's built-in helpers. The block helpers (if, unless, each, with,
// raw) need the evaluator and live there; the expression helpers compute a
// value from their arguments and live here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zorvane/manifest/template/value.h"
#include "zorvane/result.h"

namespace zorvane::templating {

enum class HelperId {
  If, Unless, Each, With, Raw,  // block helpers
  Lookup, Log, Eq, Ne, Gt, Gte, Lt, Lte, And, Or, Not, Len,
};

std::optional<HelperId> find_helper(std::string_view name);
std::string_view helper_name(HelperId id);
bool is_block_helper(HelperId id);

using HashArgs = std::vector<std::pair<std::string, Value>>;

// Runs an expression helper. A failure's text is the bare reason; the
// evaluator adds the helper's name and position.
Result<Value> call_expression_helper(HelperId id, std::span<const Value> params, const HashArgs& hash);

// The hash argument `key`, or missing.
const Value* find_hash(const HashArgs& hash, std::string_view key);

}  // namespace zorvane::templating
