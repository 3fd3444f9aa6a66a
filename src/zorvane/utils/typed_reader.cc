/*
 * Turns the nodes of a parsed document into typed values and reports where and why a reading
 * failed. ReadContext travels through the nested reads and holds their shared state: a path stack
 * for messages, a stack of scalar modes and the recorded error. RecordReader builds on it: fields
 * are declared first, then a read call passes the value of each matching member to its function
 * and checks for absent required fields at the end. Its seen flags are never cleared, so one
 * RecordReader serves one record.
 */
#include "zorvane/utils/typed_reader.h"

#include <fmt/format.h>

namespace zorvane::doc {

// ---- context ---------------------------------------------------------------

bool ReadContext::fail(Mark at, std::string message, std::string bare) {
  // The path is captured at the moment of failure, because the Scope objects pop their segments
  // while the callers return false.
  if (!error_) error_ = ReadError{format_, path(), std::move(message), at, std::move(bare)};
  return false;
}

ReadError ReadContext::take_error() {
  // A reader that returned false without calling fail() still yields an error here, instead of an
  // empty optional being dereferenced.
  ReadError e = error_ ? std::move(*error_) : ReadError{format_, path(), "unknown failure", Mark{}, {}};
  error_.reset();
  return e;
}

bool ReadContext::type_error(const Node& at, std::string_view expected) {
  return fail(at, fmt::format("invalid type: {}, expected {}", at.describe(), expected),
              fmt::format("invalid type: {}, expected {}", at.kind_name(), expected));
}

bool ReadContext::invalid_value(const Node& at, std::string_view expected) {
  return fail(at, fmt::format("invalid value: {}, expected {}", at.describe(), expected),
              fmt::format("invalid value: {}, expected {}", at.kind_name(), expected));
}

bool ReadContext::invalid_length(const Node& at, std::size_t length, std::string_view expected) {
  // The message holds a count and the expected text, nothing quoted from the document, so no bare
  // form is passed.
  return fail(at, fmt::format("invalid length {}, expected {}", length, expected));
}

bool ReadContext::missing_field(const Node& record, std::string_view field) {
  return fail(record, fmt::format("missing field `{}`", field));
}

bool ReadContext::duplicate_field(const Node& key, std::string_view field) {
  return fail(key, fmt::format("duplicate field `{}`", field));
}

bool ReadContext::unknown_variant(const Node& at, std::string_view value, std::span<const std::string_view> expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Two names read "`binary` or `static`"; three or more become a comma list, which goes with
    // "expected one of" below.
    if (i != 0) list += (expected.size() == 2) ? " or " : ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  const std::string rest = expected.empty()        ? std::string("there are no variants")
                           : expected.size() <= 2 ? "expected " + list
                                                  : "expected one of " + list;
  return fail(at, fmt::format("unknown variant `{}`, {}", value, rest), "unknown variant, " + rest);
}

// The last entry is popped without checking that it belongs to this Scope, so scopes on one stack
// must end in reverse order of their creation. Holding them in local variables ensures that.
ReadContext::Scope::~Scope() {
  if (what_ == What::Path) {
    ctx_->path_.pop_back();
  } else {
    ctx_->modes_.pop_back();
  }
}

ReadContext::Scope ReadContext::key(std::string_view key) {
  // The segment keeps a view, so the key's characters must outlive the returned Scope.
  path_.push_back(Segment{key, 0, false});
  return Scope(this, Scope::What::Path);
}

ReadContext::Scope ReadContext::index(std::size_t index) {
  path_.push_back(Segment{{}, index, true});
  return Scope(this, Scope::What::Path);
}

ReadContext::Scope ReadContext::mode(Scalars scalars) {
  modes_.push_back(scalars);
  return Scope(this, Scope::What::Mode);
}

std::string ReadContext::path() const {
  std::string out;
  for (const Segment& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      // An index attaches without a dot, and a key gets one only when something precedes it:
      // "tags", 2, "k" gives "tags[2].k".
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

// ---- scalars ---------------------------------------------------------------

bool read_text(ReadContext& ctx, const Node& node, std::string& out) {
  if (node.is_string()) {
    out = node.text();
    return true;
  }
  if (ctx.scalars() == Scalars::Raw && node.from_yaml_scalar()) {
    out = node.text();
    return true;
  }
  return ctx.type_error(node, "a string");
}

bool read_optional_text(ReadContext& ctx, const Node& node, std::optional<std::string>& out) {
  // Null is tested before read_text runs, so in Raw mode a plain ~ gives nullopt here, although
  // read_text alone would take it as the text "~".
  return read_optional(ctx, node, out, read_text);
}

bool read_bool(ReadContext& ctx, const Node& node, bool& out) {
  if (!node.is_bool()) return ctx.type_error(node, "a boolean");
  out = node.as_bool();
  return true;
}

bool read_double(ReadContext& ctx, const Node& node, double& out) {
  if (!node.is_number()) return ctx.type_error(node, "a number");
  out = node.as_double();
  return true;
}

bool read_timestamp(ReadContext& ctx, const Node& node, Timestamp& out) {
  std::string text;
  if (!read_text(ctx, node, text)) return false;
  std::string why;
  auto t = parse_rfc3339(text, &why);
  if (!t) {
    return ctx.fail(node, fmt::format("invalid RFC 3339 date-time \"{}\": {}", text, why),
                    fmt::format("invalid RFC 3339 date-time: {}", why));
  }
  out = *t;
  return true;
}

bool read_integer_in(ReadContext& ctx, const Node& node, std::int64_t min, std::uint64_t max,
                     std::string_view type_name, bool& negative, std::uint64_t& magnitude) {
  if (!node.is_integer()) return ctx.type_error(node, type_name);
  // Negating in unsigned arithmetic avoids the signed overflow that INT64_MIN would cause. For i8,
  // min -128 gives 128, so -128 passes and -129 fails; for an unsigned type the result is 0, so -1
  // fails.
  const std::uint64_t min_magnitude = min < 0 ? 0 - static_cast<std::uint64_t>(min) : 0;
  if (node.negative() ? node.magnitude() > min_magnitude : node.magnitude() > max) {
    return ctx.invalid_value(node, type_name);
  }
  // A negative zero is reported as not negative, because read_integer computes magnitude - 1 on
  // the negative branch.
  negative = node.negative() && node.magnitude() != 0;
  magnitude = node.magnitude();
  return true;
}

// ---- containers ------------------------------------------------------------

bool is_mapping(const ReadContext& ctx, const Node& node) {
  if (node.is_object()) return true;
  return ctx.scalars() == Scalars::Raw && node.is_empty_plain();
}

bool read_key(ReadContext& ctx, const Node& key, std::string& out) {
  // Going through read_text makes the scalar mode apply to keys: a plain YAML key 8080 is the text
  // "8080" in Raw mode and a type error in Resolved mode.
  if (key.is_scalar()) return read_text(ctx, key, out);
  return ctx.type_error(key, "a string key");
}

bool read_field_key(ReadContext& ctx, const Node& key, std::string_view& out) {
  // Unlike read_key, this ignores the scalar mode. The result is a view of the node's text and
  // must not outlive the node.
  if (key.is_string() || (key.from_yaml_scalar())) {
    out = key.text();
    return true;
  }
  return ctx.type_error(key, "field identifier");
}

// ---- records ---------------------------------------------------------------

RecordReader& RecordReader::field(std::string_view key, FieldFn read) {
  fields_.push_back(Field{key, std::move(read), false});
  return *this;
}

RecordReader& RecordReader::required(std::string_view key, FieldFn read) {
  fields_.push_back(Field{key, std::move(read), true});
  return *this;
}

bool RecordReader::visit(const Member& m) {
  std::string_view key;
  if (!read_field_key(ctx_, m.key, key)) return false;
  for (Field& f : fields_) {
    if (f.key != key) continue;
    if (f.seen) return ctx_.duplicate_field(m.key, f.key);
    // Set before the value is read, since it records presence, not success: a null for a required
    // text is a type error, not a missing field.
    f.seen = true;
    // Opened after the duplicate check, so a duplicate is reported at the record's path and a bad
    // value at the field's own.
    auto scope = ctx_.key(f.key);
    return f.read(m.value);
  }
  // The pointers lead into the document tree, which must stay alive and unchanged while they are
  // used. Repeated keys are all kept.
  if (rest_) rest_->push_back(&m);
  return true;
}

bool RecordReader::finish(const Node& at) {
  for (const Field& f : fields_) {
    if (f.required && !f.seen) return ctx_.missing_field(at, f.key);
  }
  return true;
}

bool RecordReader::read(const Node& node) {
  if (!is_mapping(ctx_, node)) return ctx_.type_error(node, expected_);
  for (const Member& m : node.members()) {
    if (!visit(m)) return false;
  }
  return finish(node);
}

bool RecordReader::read_sequence(const Node& node) {
  if (!node.is_array()) return ctx_.type_error(node, expected_);
  const auto& items = node.items();
  // Equal lengths make fields_[i] valid below and leave no field unseen, so finish() is not
  // needed.
  if (items.size() != fields_.size()) {
    return ctx_.invalid_length(node, items.size(), fmt::format("{} with {} elements", expected_, fields_.size()));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    Field& f = fields_[i];
    f.seen = true;
    auto scope = ctx_.index(i);
    if (!f.read(items[i])) return false;
  }
  return true;
}

bool RecordReader::read_members(const Node& at, std::span<const Member* const> members) {
  for (const Member* m : members) {
    if (!visit(*m)) return false;
  }
  return finish(at);
}

bool RecordReader::seen(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return f.seen;
  }
  return false;
}

bool read_variant_tag(ReadContext& ctx, const Node& node, std::span<const std::string_view> names,
                      std::size_t& index) {
  if (node.is_string()) {
    // A string is compared only with the names, so the text "1" is not taken as a position.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == node.text()) {
        index = i;
        return true;
      }
    }
    return ctx.unknown_variant(node, node.text(), names);
  }
  if (node.is_integer() && !node.negative()) {
    if (node.magnitude() >= names.size()) {
      return ctx.invalid_value(node, fmt::format("variant index 0 <= i < {}", names.size()));
    }
    index = static_cast<std::size_t>(node.magnitude());
    return true;
  }
  return ctx.type_error(node, "variant identifier");
}

bool find_member(ReadContext& ctx, const Node& at, std::span<const Member* const> members, std::string_view key,
                 const Member*& out) {
  out = nullptr;
  for (const Member* m : members) {
    std::string_view k;
    if (!read_field_key(ctx, m->key, k)) return false;
    if (k != key) continue;
    // The walk goes on after a match to find a second one. On this failure `out` still points at
    // the first, so callers must rely on the return value.
    if (out != nullptr) return ctx.duplicate_field(m->key, key);
    out = m;
  }
  if (out == nullptr) return ctx.missing_field(at, key);
  return true;
}

}  // namespace zorvane::doc
