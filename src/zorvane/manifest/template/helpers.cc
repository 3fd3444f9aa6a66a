/*
 * Ties helper names to ids and computes the helpers that yield a value; those that steer a block
 * are only named here, and the renderer runs them. call_expression_helper gets its parameters
 * already evaluated and checks their count before it indexes them. Its errors are bare reasons
 * without name or place, which the renderer adds.
 */
#include "zorvane/manifest/template/helpers.h"

#include <fmt/format.h>

#include <array>

#include "zorvane/log/log.h"
#include "zorvane/manifest/log_targets.h"

namespace zorvane::templating {

using manifest::kTemplateTarget;

namespace {

// The count must grow with the list: with fewer entries than it says, the rest would be blank ones
// with an empty name.
constexpr std::array<std::pair<std::string_view, HelperId>, 17> kHelpers{{
    {"if", HelperId::If},       {"unless", HelperId::Unless}, {"each", HelperId::Each},  {"with", HelperId::With},
    {"raw", HelperId::Raw},     {"lookup", HelperId::Lookup}, {"log", HelperId::Log},    {"eq", HelperId::Eq},
    {"ne", HelperId::Ne},       {"gt", HelperId::Gt},         {"gte", HelperId::Gte},    {"lt", HelperId::Lt},
    {"lte", HelperId::Lte},     {"and", HelperId::And},       {"or", HelperId::Or},      {"not", HelperId::Not},
    {"len", HelperId::Len},
}};

ZorvaneError fail(std::string reason) { return ZorvaneError::template_error(std::move(reason)); }

Result<void> expect_count(std::span<const Value> params, size_t count) {
  if (params.size() != count) {
    return fail(fmt::format("expects {} parameter{}, got {}", count, count == 1 ? "" : "s", params.size()));
  }
  return ok();
}

Result<void> expect_at_least(std::span<const Value> params, size_t count) {
  if (params.size() < count) return fail(fmt::format("expects at least {} parameters, got {}", count, params.size()));
  return ok();
}

Value boolean(bool b) { return Value::owned(Json(b)); }

// A whole number from 0 up becomes its decimal text, since member is asked by text: {{lookup list
// 1}} asks for "1" and gets b. A negative, fractional or other key finds nothing and is no error.
Value lookup(const Value& object, const Value& key) {
  const Json& k = key.get();
  if (k.is_string()) return object.member(k.get_ref<const std::string&>());
  if (k.is_number_unsigned() || (k.is_number_integer() && k.get<int64_t>() >= 0)) {
    return object.member(std::to_string(k.get<uint64_t>()));
  }
  return Value();
}

// Orders two numbers or two texts; anything else cannot be compared.
Result<int> compare(const Value& a, const Value& b) {
  const Json& x = a.get();
  const Json& y = b.get();
  const bool numbers = x.is_number() && y.is_number();
  if (!numbers && !(x.is_string() && y.is_string())) return fail("can only compare two numbers or two texts");
  // Numbers go by value and texts by their bytes, so {{lt "10" "9"}} is true.
  if (x < y) return -1;
  if (y < x) return 1;
  return 0;
}

Value log_message(std::span<const Value> params, const HashArgs& hash) {
  std::string message;
  for (const Value& p : params) {
    if (!message.empty()) message += ' ';
    append_text(message, p);
  }
  log::Level level = log::Level::Info;
  if (const Value* l = find_hash(hash, "level"); l != nullptr && l->get().is_string()) {
    log::parse_level(l->get().get_ref<const std::string&>(), level);
  }
  log::emit(level, kTemplateTarget, message);
  return Value();
}

size_t code_points(const std::string& text) {
  size_t n = 0;
  // A UTF-8 byte of the form 10xxxxxx continues a character and is not counted, so the 6 bytes of
  // héllo give 5.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<HelperId> find_helper(std::string_view name) {
  for (const auto& [n, id] : kHelpers) {
    if (n == name) return id;
  }
  return std::nullopt;
}

std::string_view helper_name(HelperId id) {
  for (const auto& [n, i] : kHelpers) {
    if (i == id) return n;
  }
  return "?";
}

bool is_block_helper(HelperId id) {
  return id == HelperId::If || id == HelperId::Unless || id == HelperId::Each || id == HelperId::With ||
         id == HelperId::Raw;
}

// Returns null when the key is absent. The pointer leads into hash, so it must not be kept longer
// than hash itself.
const Value* find_hash(const HashArgs& hash, std::string_view key) {
  for (const auto& [k, v] : hash) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<Value> call_expression_helper(HelperId id, std::span<const Value> params, const HashArgs& hash) {
  switch (id) {
    case HelperId::Lookup:
      ZORVANE_TRY(expect_count(params, 2));
      return lookup(params[0], params[1]);
    case HelperId::Log:
      return log_message(params, hash);
    case HelperId::Eq:
    case HelperId::Ne: {
      ZORVANE_TRY(expect_count(params, 2));
      // An absent name reads as null here, so it equals a value that is null.
      const bool equal = params[0].get() == params[1].get();
      return boolean(id == HelperId::Eq ? equal : !equal);
    }
    case HelperId::Gt:
    case HelperId::Gte:
    case HelperId::Lt:
    case HelperId::Lte: {
      ZORVANE_TRY(expect_count(params, 2));
      ZORVANE_TRY_ASSIGN(const int order, compare(params[0], params[1]));
      if (id == HelperId::Gt) return boolean(order > 0);
      if (id == HelperId::Gte) return boolean(order >= 0);
      if (id == HelperId::Lt) return boolean(order < 0);
      return boolean(order <= 0);
    }
    case HelperId::And:
    case HelperId::Or: {
      ZORVANE_TRY(expect_at_least(params, 2));
      // The verdict that settles the answer early: true for or, false for and. {{and flag zero}}
      // passes flag and stops at zero with false. The result is a boolean, not the deciding
      // parameter.
      const bool want = id == HelperId::Or;
      for (const Value& p : params) {
        if (is_truthy(p) == want) return boolean(want);
      }
      return boolean(!want);
    }
    case HelperId::Not:
      ZORVANE_TRY(expect_count(params, 1));
      return boolean(!is_truthy(params[0]));
    case HelperId::Len: {
      ZORVANE_TRY(expect_count(params, 1));
      const Json& v = params[0].get();
      if (v.is_array() || v.is_object()) return Value::owned(Json(v.size()));
      if (v.is_string()) return Value::owned(Json(code_points(v.get_ref<const std::string&>())));
      // Also taken for an absent name, so {{len nothing}} is 0 rather than an error.
      if (v.is_null()) return Value::owned(Json(0));
      return fail("expects an array, an object or a text");
    }
    default:
      return fail("can only be used as a block");
  }
}

}  // namespace zorvane::templating
