/*
 * Builds the nodes of the document tree and turns nodes and read failures into message text. Each
 * factory starts from a default node, which is Null, and fills in just the fields its kind uses,
 * so the others keep their defaults. Containers come out empty, and a reader then adds children
 * through the mutable accessors. YAML readers attach the raw text, style and tag afterwards,
 * without changing the kind.
 */
#include "zorvane/utils/document.h"

#include <fmt/format.h>

#include <cmath>

namespace zorvane::doc {

Node Node::null(Mark mark) {
  Node n;
  n.mark_ = mark;
  return n;
}

Node Node::boolean(bool value, Mark mark) {
  Node n;
  n.kind_ = Kind::Bool;
  n.bool_ = value;
  n.mark_ = mark;
  return n;
}

// The sign and the size are kept apart: -3 is stored as negative with magnitude 3, and 3 as
// magnitude 3 alone.
Node Node::integer(std::int64_t value, Mark mark) {
  Node n;
  n.kind_ = Kind::Integer;
  n.negative_ = value < 0;
  // Negating in unsigned arithmetic holds INT64_MIN too.
  n.magnitude_ = n.negative_ ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  n.mark_ = mark;
  return n;
}

Node Node::unsigned_integer(std::uint64_t value, Mark mark) {
  Node n;
  n.kind_ = Kind::Integer;
  n.magnitude_ = value;
  n.mark_ = mark;
  return n;
}

Node Node::floating(double value, Mark mark) {
  Node n;
  n.kind_ = Kind::Float;
  n.float_ = value;
  n.mark_ = mark;
  return n;
}

Node Node::string(std::string value, Mark mark) {
  Node n;
  n.kind_ = Kind::String;
  n.text_ = std::move(value);
  n.mark_ = mark;
  return n;
}

Node Node::array(Mark mark) {
  Node n;
  n.kind_ = Kind::Array;
  n.mark_ = mark;
  return n;
}

Node Node::object(Mark mark) {
  Node n;
  n.kind_ = Kind::Object;
  n.mark_ = mark;
  return n;
}

// The kind stays as the factory set it, so an integer node can carry the text "0x1F". On a string
// node the raw text replaces the value.
Node& Node::set_yaml_scalar(std::string raw, Style style, std::string tag) {
  text_ = std::move(raw);
  style_ = style;
  tag_ = std::move(tag);
  return *this;
}

double Node::as_double() const {
  if (kind_ == Kind::Float) return float_;
  // Beyond 2^53 the conversion may round, so exact comparisons need the sign and magnitude
  // instead.
  const double m = static_cast<double>(magnitude_);
  return negative_ ? -m : m;
}

std::string Node::describe() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return fmt::format("integer `{}{}`", negative_ ? "-" : "", magnitude_);
    case Kind::Float:
      if (std::isnan(float_)) return "floating point `NaN`";
      if (std::isinf(float_)) return float_ > 0 ? "floating point `inf`" : "floating point `-inf`";
      return fmt::format("floating point `{}`", float_);
    case Kind::String: {
      // Long texts are cut (at a character boundary): a message quotes them.
      constexpr std::size_t kQuoted = 64;
      if (text_.size() <= kQuoted) return fmt::format("string \"{}\"", text_);
      // Index 64 exists here because the text is longer than 64 bytes. If a three-byte character
      // starts at byte 63, byte 64 is a continuation byte, so the cut moves back to 63 and drops
      // the character whole.
      std::size_t cut = kQuoted;
      while (cut > 0 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("string \"{}...\"", std::string_view(text_).substr(0, cut));
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string_view Node::kind_name() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Integer: return "integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string ReadError::to_bare_string() const {
  std::string out = bare_message.empty() ? message : bare_message;
  if (mark.line != 0) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}

std::string ReadError::to_string() const {
  std::string out;
  if (format == Format::Yaml && !path.empty()) out = path + ": ";
  out += message;
  if (mark.line != 0) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}

}  // namespace zorvane::doc
