// The one document tree that both the JSON and the YAML reader produce, so that
// typed readers (utils/typed_reader.h) apply the same record rules to both.
//
// Objects keep every member in document order, duplicates included; YAML
// scalars keep their raw text, style and tag; every node carries the mark of
// where it stood in the text, for messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::doc {

enum class Format { Json, Yaml };

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

// How a YAML scalar was written. JSON values and containers have `None`.
enum class Style : std::uint8_t { None, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// Nesting deeper than this is refused by both readers.
inline constexpr std::size_t kMaxDepth = 128;

// 1-based line and column (in bytes) of a node in its text; 0 when unknown.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct Member;

class Node {
 public:
  Node() = default;
  static Node null(Mark mark = {});
  static Node boolean(bool value, Mark mark = {});
  static Node integer(std::int64_t value, Mark mark = {});
  static Node unsigned_integer(std::uint64_t value, Mark mark = {});
  static Node floating(double value, Mark mark = {});
  static Node string(std::string value, Mark mark = {});
  static Node array(Mark mark = {});
  static Node object(Mark mark = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_scalar() const { return kind_ != Kind::Array && kind_ != Kind::Object; }

  bool as_bool() const { return bool_; }
  // Integers: the sign and the magnitude, so that the whole i64 and u64
  // ranges are held exactly.
  bool negative() const { return negative_; }
  std::uint64_t magnitude() const { return magnitude_; }
  // The value as a double (integers converted).
  double as_double() const;
  // String: the value. YAML scalar of any kind: the text as written (after
  // unquoting). JSON float: the number as written.
  const std::string& text() const { return text_; }

  // YAML only: the scalar style and the tag as libyaml reports it (full form,
  // such as "tag:yaml.org,2002:str"; empty when none was written).
  Style style() const { return style_; }
  const std::string& tag() const { return tag_; }
  bool from_yaml_scalar() const { return style_ != Style::None; }
  // A YAML plain scalar with nothing in it and no tag (a key followed by
  // nothing). Readers that expect a mapping take it as an empty one.
  bool is_empty_plain() const { return style_ == Style::Plain && text_.empty() && tag_.empty(); }

  Mark mark() const { return mark_; }

  const std::vector<Node>& items() const { return items_; }
  std::vector<Node>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Builders used by the readers.
  Node& set_yaml_scalar(std::string raw, Style style, std::string tag);
  Node& set_mark(Mark mark) {
    mark_ = mark;
    return *this;
  }

  // A short description for type errors: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;
  // The same without the value: "null", "boolean", "integer", "floating
  // point", "string", "sequence", "map".
  std::string_view kind_name() const;

 private:
  Kind kind_ = Kind::Null;
  Style style_ = Style::None;
  bool bool_ = false;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
  double float_ = 0;
  Mark mark_;
  std::string text_;
  std::string tag_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

struct Member {
  Node key;
  Node value;
};

// A failure of a reader: the path of keys to the failing value ("services.web",
// "args[1]"; empty at the top or for syntax errors), the reader's message and
// the mark in the text, and the message once more without any of the text's
// own content (no value, key or anchor it holds), for messages about a text
// the one who asked may not read (a file, a fetched body).
struct ReadError {
  Format format = Format::Json;
  std::string path;
  std::string message;
  Mark mark;
  std::string bare_message;  // empty: `message` holds none of the text's content

  // JSON: "{message} at line L column C". YAML: "{path}: " first when there is
  // a path.
  std::string to_string() const;
  // "{bare message} at line L column C": what was expected and where, never
  // the path of keys or anything else of the text.
  std::string to_bare_string() const;
};

// A value read from a document, or the reader's failure.
template <class T>
class Parsed {
 public:
  Parsed(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT(implicit)
  Parsed(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ReadError& error() const& { return std::get<1>(v_); }
  ReadError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ReadError> v_;
};

}  // namespace zorvane::doc
