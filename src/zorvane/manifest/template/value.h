// Values the template evaluator passes around: a JSON value borrowed from the
// context (or the parsed template), one it owns (a helper's result), or
// nothing at all (a name the context does not hold).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zorvane::templating {

using Json = nlohmann::json;

class Value {
 public:
  Value() = default;  // missing
  static Value ref(const Json& json) {
    Value v;
    v.ref_ = &json;
    v.present_ = true;
    return v;
  }
  static Value owned(Json json) {
    Value v;
    v.owned_ = std::move(json);
    v.present_ = true;
    return v;
  }

  bool missing() const { return !present_; }
  bool is_owned() const { return present_ && ref_ == nullptr; }
  // A missing value reads as null.
  const Json& get() const { return ref_ != nullptr ? *ref_ : owned_; }

  // The member or element `key` names, borrowed when this value is borrowed
  // and copied when it is owned (an owned value may die before the result).
  Value member(std::string_view key) const;

 private:
  const Json* ref_ = nullptr;
  Json owned_;
  bool present_ = false;
};

// Falsy: missing, null, false, 0, "" and []. Everything else (objects
// included, even empty ones) is truthy.
bool is_truthy(const Value& value);

// The display text of a value: strings as they are, integral numbers without
// a fraction, true/false, nothing for null and missing, arrays as their
// elements' texts joined by ",", objects as "[object Object]".
void append_text(std::string& out, const Value& value);
std::string to_text(const Value& value);

// Appends `text` with & < > " ' ` = replaced by their entities; every other
// byte passes unchanged.
void append_escaped(std::string& out, std::string_view text);

}  // namespace zorvane::templating
