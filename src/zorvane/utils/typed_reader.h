// Typed readers over the document tree: the record rules implemented once, for
// JSON and YAML alike.
//
//  - keys that no field takes are ignored (or kept, for a flattened part);
//  - the key of a record field given twice is a duplicate-field error;
//  - a map key given twice keeps the later value;
//  - null counts as absent only where a reader is asked for an optional value;
//  - the first failure is recorded and ends the reading of the document.
//
// Readers are functions `bool read(ReadContext&, const Node&, T&)`; they
// return false after recording the failure in the context.
//
// YAML scalars are read in one of two modes. Where a record reads its fields
// straight from the document (Scalars::Raw) a text accepts any scalar and
// takes it as written ("1.0", "~", the empty text), and a plain empty value
// reads as an empty mapping. Inside a flattened part (Scalars::Resolved) the
// values keep their resolved types, so a text must be a YAML string.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zorvane/utils/document.h"
#include "zorvane/utils/json_reader.h"
#include "zorvane/utils/yaml_reader.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::doc {

enum class Scalars { Raw, Resolved };

class ReadContext {
 public:
  explicit ReadContext(Format format) : format_(format) {}

  Format format() const { return format_; }
  bool yaml() const { return format_ == Format::Yaml; }
  Scalars scalars() const { return modes_.empty() ? Scalars::Raw : modes_.back(); }

  // Records the failure unless one is recorded already; returns false. A
  // message that quotes the text's content gives `bare` too: the same
  // message without it (ReadError::bare_message).
  bool fail(Mark at, std::string message, std::string bare = {});
  bool fail(const Node& at, std::string message, std::string bare = {}) {
    return fail(at.mark(), std::move(message), std::move(bare));
  }
  bool failed() const { return error_.has_value(); }
  const ReadError& error() const { return *error_; }
  ReadError take_error();

  // The common failure texts.
  bool type_error(const Node& at, std::string_view expected);  // invalid type: {what}, expected {expected}
  bool invalid_value(const Node& at, std::string_view expected);
  bool invalid_length(const Node& at, std::size_t length, std::string_view expected);
  bool missing_field(const Node& record, std::string_view field);
  bool duplicate_field(const Node& key, std::string_view field);
  bool unknown_variant(const Node& at, std::string_view value, std::span<const std::string_view> expected);

  // Scoped changes of the path (for messages) and of the scalar mode.
  class [[nodiscard]] Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    friend class ReadContext;
    enum class What { Path, Mode };
    Scope(ReadContext* ctx, What what) : ctx_(ctx), what_(what) {}
    ReadContext* ctx_;
    What what_;
  };
  Scope key(std::string_view key);
  Scope index(std::size_t index);
  Scope mode(Scalars scalars);

  // "services.web.args[1]"
  std::string path() const;

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  Format format_;
  std::vector<Scalars> modes_;
  std::vector<Segment> path_;
  std::optional<ReadError> error_;
};

// ---- scalars ---------------------------------------------------------------

// A text: a string; in Raw mode also any YAML scalar, as written.
bool read_text(ReadContext& ctx, const Node& node, std::string& out);
// Null (JSON null, a YAML null) gives nullopt; anything else as read_text.
bool read_optional_text(ReadContext& ctx, const Node& node, std::optional<std::string>& out);
bool read_bool(ReadContext& ctx, const Node& node, bool& out);
// Any number (integers converted).
bool read_double(ReadContext& ctx, const Node& node, double& out);
// An RFC 3339 date-time text (converted to UTC).
bool read_timestamp(ReadContext& ctx, const Node& node, Timestamp& out);

// An integer that fits T: another kind of value is a type error, a number out
// of T's range an invalid-value error.
bool read_integer_in(ReadContext& ctx, const Node& node, std::int64_t min, std::uint64_t max,
                     std::string_view type_name, bool& negative, std::uint64_t& magnitude);

template <std::integral T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <std::integral T>
bool read_integer(ReadContext& ctx, const Node& node, T& out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!read_integer_in(ctx, node, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                       static_cast<std::uint64_t>(std::numeric_limits<T>::max()), integer_type_name<T>(), negative,
                       magnitude)) {
    return false;
  }
  out = negative ? static_cast<T>(0 - static_cast<std::int64_t>(magnitude - 1) - 1) : static_cast<T>(magnitude);
  return true;
}

// Null gives nullopt; anything else is read by `read` into a value.
template <class T, class Fn>
bool read_optional(ReadContext& ctx, const Node& node, std::optional<T>& out, Fn&& read) {
  if (node.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(ctx, node, value)) return false;
  out = std::move(value);
  return true;
}

// ---- containers ------------------------------------------------------------

// An array whose elements are read by `read`, in order.
template <class T, class Fn>
bool read_list(ReadContext& ctx, const Node& node, std::vector<T>& out, Fn&& read) {
  if (!node.is_array()) return ctx.type_error(node, "a sequence");
  std::vector<T> values;
  values.reserve(node.items().size());
  for (std::size_t i = 0; i < node.items().size(); ++i) {
    auto scope = ctx.index(i);
    T value{};
    if (!read(ctx, node.items()[i], value)) return false;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return true;
}

// True when `node` stands for a mapping: an object, or in Raw-mode YAML a plain
// empty value (then `empty` is true and there are no members).
bool is_mapping(const ReadContext& ctx, const Node& node);

// A map key: a string; in Raw mode also any YAML scalar, as written.
bool read_key(ReadContext& ctx, const Node& key, std::string& out);

// An object whose keys are texts (read_key) and whose values are read by
// `read`; a key given twice keeps its later value.
template <class V, class Fn>
bool read_map(ReadContext& ctx, const Node& node, std::map<std::string, V, std::less<>>& out, Fn&& read) {
  if (!is_mapping(ctx, node)) return ctx.type_error(node, "a map");
  std::map<std::string, V, std::less<>> values;
  for (const Member& m : node.members()) {
    std::string key;
    if (!read_key(ctx, m.key, key)) return false;
    auto scope = ctx.key(m.key.is_scalar() ? std::string_view(m.key.text()) : std::string_view("?"));
    V value{};
    if (!read(ctx, m.value, value)) return false;
    values.insert_or_assign(std::move(key), std::move(value));
  }
  out = std::move(values);
  return true;
}

// ---- records ---------------------------------------------------------------

// Reads one record (a JSON object, a YAML mapping) field by field, walking the
// members in document order:
//
//   RecordReader r(ctx, "struct Service");
//   r.required("label", [&](const Node& v) { return read_text(ctx, v, s.label); });
//   r.field("description", [&](const Node& v) { return read_optional_text(ctx, v, s.description); });
//   if (!r.read(node)) return false;
//
// Fields are called at most once; a second occurrence of the key is a
// duplicate-field error. After the walk the first absent required field (in
// declaration order) is a missing-field error.
class RecordReader {
 public:
  using FieldFn = std::function<bool(const Node&)>;

  RecordReader(ReadContext& ctx, std::string_view expected) : ctx_(ctx), expected_(expected) {}

  RecordReader& field(std::string_view key, FieldFn read);
  RecordReader& required(std::string_view key, FieldFn read);
  // Members whose key no field takes are kept here, in document order, instead
  // of being skipped (a flattened part reads them later).
  RecordReader& keep_rest(std::vector<const Member*>* rest) {
    rest_ = rest;
    return *this;
  }

  // The node must be a mapping (is_mapping); anything else is a type error
  // naming the expected thing.
  bool read(const Node& node);
  // The sequence form: an array holding exactly one element per declared
  // field, in declaration order, without keys (an optional field takes an
  // element of its own, null when absent). Another length is an
  // invalid-length error naming how many elements were expected.
  bool read_sequence(const Node& node);
  // An array through read_sequence, anything else through read.
  bool read_object_or_sequence(const Node& node) { return node.is_array() ? read_sequence(node) : read(node); }
  // The members a flattened part was given; `at` is the enclosing record,
  // for messages.
  bool read_members(const Node& at, std::span<const Member* const> members);

  // Which declared fields were present after reading.
  bool seen(std::string_view key) const;

 private:
  struct Field {
    std::string_view key;
    FieldFn read;
    bool required;
    bool seen = false;
  };
  bool visit(const Member& m);
  bool finish(const Node& at);

  ReadContext& ctx_;
  std::string_view expected_;
  std::vector<Field> fields_;
  std::vector<const Member*>* rest_ = nullptr;
};

// The text of a record key: a string, or any YAML scalar as written; anything
// else is a type error ("field identifier").
bool read_field_key(ReadContext& ctx, const Node& key, std::string_view& out);

// A tag choosing one alternative of a tagged variant: one of `names`, or an
// unsigned integer giving its position. Another text is an unknown-variant
// error, a position past the end an invalid-value error, any other value a
// type error ("variant identifier").
bool read_variant_tag(ReadContext& ctx, const Node& node, std::span<const std::string_view> names,
                      std::size_t& index);

// Finds the member named `key` in a kept list; absent is a missing-field error
// (naming the field), twice a duplicate-field error.
bool find_member(ReadContext& ctx, const Node& at, std::span<const Member* const> members, std::string_view key,
                 const Member*& out);

// ---- documents -------------------------------------------------------------

// Reads a whole document with `read` (bool(ReadContext&, const Node&, T&)).
template <class T, class Fn>
Parsed<T> read_node(Format format, const Node& root, Fn&& read) {
  ReadContext ctx(format);
  T value{};
  if (!read(ctx, root, value)) return ctx.take_error();
  return value;
}

// Parses the text in the format and reads it: the parser's failure or the reader's.
template <class T, class Fn>
Parsed<T> read_document(Format format, std::string_view text, Fn&& read) {
  Parsed<Node> root = format == Format::Json ? parse_json(text) : parse_yaml(text);
  if (!root) return std::move(root).error();
  return read_node<T>(format, root.value(), read);
}

}  // namespace zorvane::doc
