/*
 * Extracts three fields from a manifest's JSON in one streaming pass, without building a document
 * tree. The parser calls HeadReader for each event; a depth counter tells top-level values from
 * nested ones, and the last key or the item position tells which field a value belongs to. A
 * handler that returns false stops the parse, and the first error recorded is the one reported.
 * Once parsing ends, result() decides whether a usable head was found.
 */
#include "zorvane/manifest/manifest_head.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zorvane/utils/json_reader.h"

namespace zorvane::manifest {
namespace {

using doc::Format;
using doc::ReadError;

enum class Field { None, Version, Source, AppliedAt };

// Follows the parser's events with a depth and, at the top, the member or
// item they belong to; only the three fields' values are kept.
class HeadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Scalar events share one path: the kind is used in error messages, and a null text pointer
  // means the value is not a string.
  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("a boolean", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("an integer", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("an integer", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number", nullptr); }
  bool string(string_t& value) override { return scalar("a string", &value); }
  bool binary(binary_t&) override { return scalar("binary data", nullptr); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Keys of nested objects are ignored, so a "version" inside a service cannot be taken for the
    // manifest's own.
    if (depth_ == 1) {
      field_ = k == "version" ? Field::Version : k == "source" ? Field::Source : k == "applied_at" ? Field::AppliedAt
                                                                                                : Field::None;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An error recorded earlier is kept.
    if (!error_) error_ = doc::json_syntax_error(ex.what());
    return false;
  }

  std::optional<ReadError>& error() { return error_; }
  doc::Parsed<ManifestHead> result() {
    // The order matters: a recorded error explains more than the missing record or version it may
    // have caused. The head is moved out, so this is called once per reader.
    if (error_) return std::move(*error_);
    if (!top_) return ReadError{Format::Json, "", "invalid type, expected struct Manifest", {}, {}};
    if (!has_version_) return ReadError{Format::Json, "", "missing field `version`", {}, {}};
    return std::move(head_);
  }

 private:
  bool open(bool array) {
    if (depth_ == 1) {
      // An object or array at the top level is itself a member's value or an item, so it is passed
      // to scalar() before the depth grows. In ["1", {}, "x"] the object takes position 1, which
      // leaves "x" at position 2, the source. For one of the three fields it is a type error.
      if (!scalar(array ? "an array" : "a map", nullptr)) return false;
    }
    // Depth 0 means the outermost value, which decides between the keyed and the positional form.
    if (depth_ == 0) {
      top_ = true;
      array_ = array;
    }
    // Exactly kMaxDepth open levels are allowed; the next one fails.
    if (++depth_ > doc::kMaxDepth) {
      return fail(fmt::format("recursion limit exceeded: nesting deeper than {} levels", doc::kMaxDepth), {});
    }
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // A value at the top level: kept when it is one of the fields. `text` is
  // the value when it is a string.
  bool scalar(const char* kind, string_t* text) {
    // Nested values are passed over; a text that is no record is refused in
    // result().
    if (depth_ != 1) return true;
    Field field = field_;
    if (array_) {
      // Counts every top-level item, including those passed over, since position alone identifies
      // a field in the array form.
      const std::size_t at = item_++;
      field = at == 0 ? Field::Version : at == 2 ? Field::Source : at == 3 ? Field::AppliedAt : Field::None;
    }
    // Cleared once used, so a key's field applies to one value.
    field_ = Field::None;
    switch (field) {
      case Field::None:
        return true;
      case Field::Version:
        if (text == nullptr) return wrong("version", kind);
        // Takes over the parser's string instead of copying it. If the key is repeated, the later
        // string wins.
        head_.version = std::move(*text);
        has_version_ = true;
        return true;
      case Field::Source:
        // Null is accepted and leaves the field as it is; other non-strings fail. The string_view
        // makes this a comparison of characters, not of pointers.
        if (text == nullptr) return kind == std::string_view("null") || wrong("source", kind);
        head_.source = std::move(*text);
        return true;
      case Field::AppliedAt: {
        if (text == nullptr) return kind == std::string_view("null") || wrong("applied_at", kind);
        std::string why;
        head_.applied_at = parse_rfc3339(*text, &why);
        if (!head_.applied_at) {
          // The first text quotes the value from the document; the second, bare text gives only
          // the reason.
          return fail(fmt::format("applied_at: invalid RFC 3339 date-time \"{}\": {}", *text, why),
                      fmt::format("applied_at: invalid RFC 3339 date-time: {}", why));
        }
        return true;
      }
    }
    return true;
  }

  bool wrong(const char* field, const char* kind) {
    const std::string text = fmt::format("{}: invalid type: {}, expected a string", field, kind);
    // The text names just the field and the kind, nothing from the document, so it serves as both
    // forms.
    return fail(text, text);
  }

  bool fail(std::string message, std::string bare) {
    // Keeps the first error; the false result is what stops the parser.
    if (!error_) error_ = ReadError{Format::Json, "", std::move(message), {}, std::move(bare)};
    return false;
  }

  std::size_t depth_ = 0;
  bool top_ = false;
  bool array_ = false;
  std::size_t item_ = 0;
  Field field_ = Field::None;
  bool has_version_ = false;
  ManifestHead head_;
  std::optional<ReadError> error_;
};

}  // namespace

doc::Parsed<ManifestHead> read_manifest_head_json(std::string_view text) {
  HeadReader reader;
  try {
    // The final argument makes the parser refuse anything but whitespace after the value, so "{}
    // x" is a syntax error.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    // Covers a parse that stopped without an error being recorded.
    if (!ok && !reader.error()) return ReadError{Format::Json, "", "invalid JSON", {}, {}};
  } catch (const std::exception& e) {
    // Exceptions become an ordinary read error, with a fixed bare text in place of the exception's
    // own message.
    return ReadError{Format::Json, "", e.what(), {}, "invalid JSON"};
  }
  return reader.result();
}

}  // namespace zorvane::manifest
