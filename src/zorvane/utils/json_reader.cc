/*
 * Turns JSON text into a Node tree by feeding the SAX events of the nlohmann parser to a builder.
 * The parser reads through an iterator that updates a shared Position at each step, and the
 * builder takes its marks from that Position when an event arrives. Open containers sit on a stack
 * of pointers into the growing tree. A failure is kept in the builder and returned in place of the
 * tree.
 */
#include "zorvane/utils/json_reader.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace zorvane::doc {
namespace {

// Where the JSON lexer stands, kept up to date by the iterator it reads through,
// so that each SAX event can be given a mark.
struct Position {
  const char* current = nullptr;
  const char* line_start = nullptr;
  std::uint32_t line = 1;

  // The column counts bytes from the start of the line to where reading stands, so a mark falls
  // behind its token, not on its first byte: in ["ab"] the string gets column 5.
  Mark mark() const {
    return Mark{line, static_cast<std::uint32_t>(current - line_start)};
  }
};

// Copies share one Position through their pointer, so the count goes on when the parser copies the
// iterator. The Position must outlive them.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Position* pos) : p_(p), pos_(pos) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    // Tested before the step, while p_ still points at the byte being left; the next line starts
    // right after it.
    if (*p_ == '\n') {
      ++pos_->line;
      pos_->line_start = p_ + 1;
    }
    ++p_;
    pos_->current = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Position* pos_ = nullptr;
};

// Builds the tree from SAX events. Pointers on the stack stay valid: a
// container only grows while it is the innermost open one.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(const Position& pos) : pos_(pos) {}

  bool null() override { return add(Node::null(pos_.mark())) != nullptr; }
  bool boolean(bool v) override { return add(Node::boolean(v, pos_.mark())) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(Node::integer(v, pos_.mark())) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override {
    return add(Node::unsigned_integer(v, pos_.mark())) != nullptr;
  }
  // Integers too large for 64 bits arrive here too. The source text goes along with the value,
  // since a double cannot tell 1.50 from 1.5.
  bool number_float(number_float_t v, const string_t& raw) override {
    Node n = Node::floating(v, pos_.mark());
    n.set_yaml_scalar(raw, Style::None, "");
    return add(std::move(n)) != nullptr;
  }
  bool string(string_t& v) override { return add(Node::string(std::move(v), pos_.mark())) != nullptr; }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return open(Node::object(pos_.mark())); }
  // Appends the member with an empty value for the next add() to fill. Earlier keys are not looked
  // up, so a repeated key gets a member of its own.
  bool key(string_t& k) override {
    stack_.back()->members().push_back(Member{Node::string(std::move(k), pos_.mark()), Node()});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Node::array(pos_.mark())); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = json_syntax_error(ex.what());
    return false;
  }

  Node& root() { return root_; }
  std::optional<ReadError>& error() { return error_; }

 private:
  Node* add(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* top = stack_.back();
    if (top->is_array()) {
      top->items().push_back(std::move(n));
      return &top->items().back();
    }
    // key() has already run, so the last member is the one waiting for its value.
    top->members().back().value = std::move(n);
    return &top->members().back().value;
  }

  bool open(Node n) {
    // Tested before add(), so a refused container leaves no node behind. With kMaxDepth containers
    // open a scalar still fits, another container does not. Returning false stops the parser.
    if (stack_.size() >= kMaxDepth) {
      error_ = ReadError{Format::Json, "",
                         fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxDepth),
                         pos_.mark(), {}};
      return false;
    }
    stack_.push_back(add(std::move(n)));
    return true;
  }

  const Position& pos_;
  Node root_;
  std::vector<Node*> stack_;
  std::optional<ReadError> error_;
};

Parsed<Node> parse_with(std::string_view text, bool strict) {
  Position pos;
  pos.current = pos.line_start = text.data();
  TreeBuilder builder(pos);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &pos),
                                   TrackingIterator(text.data() + text.size(), &pos), &builder,
                                   nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return ReadError{Format::Json, "", e.what(), Mark{}, "invalid JSON"};
  }
  // The builder's error goes first because it says what failed; the generic one below covers a
  // stop that recorded nothing.
  if (!ok || builder.error()) {
    if (builder.error()) return std::move(*builder.error());
    return ReadError{Format::Json, "", "invalid JSON", pos.mark(), {}};
  }
  return std::move(builder.root());
}

}  // namespace

ReadError json_syntax_error(std::string what) {
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  // The parser quotes what it read last ("...; last read: 'x'").
  std::string bare = what.substr(0, what.find("; last read:"));
  // Without a "; last read:" part, find gives npos and the bare message equals the full one. The
  // mark stays at its default, as the position is known here only as message text.
  return ReadError{Format::Json, "", std::move(what), Mark{}, std::move(bare)};
}

Parsed<Node> parse_json(std::string_view text) { return parse_with(text, /*strict=*/true); }

Parsed<Node> parse_first_json(std::string_view text) { return parse_with(text, /*strict=*/false); }

}  // namespace zorvane::doc
