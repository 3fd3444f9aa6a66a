/*
 * Builds a Node tree from YAML text by pulling libyaml's events one at a time. Scalars get their
 * type from resolve_yaml_scalar, containers are opened and closed on a stack of frames, and an
 * alias becomes a copy of the subtree stored under its anchor. New nodes enter the tree through
 * Builder::place, which relies on the stack to know where they belong. The first failure ends the
 * run, and limits on nesting and on alias expansion bound the size of the result.
 */
#include "zorvane/utils/yaml_reader.h"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <map>
#include <optional>

namespace zorvane::doc {
namespace {

// A tag written with !! arrives from libyaml in expanded form, so `!!int` is this prefix followed
// by "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Nodes that aliases may add on top of the parsed ones, at the least.
constexpr std::size_t kMinAliasBudget = 100000;

// The empty text counts as null, which is how `name:` without a value resolves. Other
// capitalisations, such as "nULL", stay strings.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these spellings are booleans; yes, no, on and off stay strings.
std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Refusing the empty text keeps a lone "+" or "-" from passing as a number once its sign is
  // removed.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+ ; out-of-range decimals become floats.
std::optional<Node> int_node(std::string_view s, Mark mark) {
  // Callers check the digits first, so nullopt from here means the value does not fit 64 bits.
  auto parse_unsigned = [&](std::string_view digits, int base) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
  };
  // The prefix takes no sign and needs a digit after it: "0x" and "-0x10" go on to the decimal
  // check, fail there at the x, and end up as strings when plain.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const std::string_view digits = s.substr(2);
    const bool hex = s[1] == 'x';
    if (!all_of(digits, hex ? is_hex : is_oct)) return std::nullopt;
    auto v = parse_unsigned(digits, hex ? 16 : 8);
    if (!v) return std::nullopt;  // too large: stays a string
    return Node::unsigned_integer(*v, mark);
  }
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Leading zeros do not mean octal: "010" is decimal 10.
  if (!all_of(digits, is_dec)) return std::nullopt;
  auto v = parse_unsigned(digits, 10);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  // The integer range runs from -2^63 to 2^64-1. A value just past it, such as
  // 18446744073709551616, continues below and becomes a float.
  if (v && (!negative || *v <= kMinMagnitude)) {
    if (!negative) return Node::unsigned_integer(*v, mark);
    // INT64_MIN is picked by name because its magnitude, 2^63, does not fit int64_t and so cannot
    // be cast first and negated afterwards.
    return Node::integer(*v == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(*v), mark);
  }
  double d = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  return Node::floating(negative ? -d : d, mark);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.nan|\.NaN|\.NAN
std::optional<Node> float_node(std::string_view s, Mark mark) {
  // Compared before any sign is removed, so "-.nan" is not a number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Node::floating(std::numeric_limits<double>::quiet_NaN(), mark);
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Node::floating(negative ? -inf : inf, mark);
  }
  // Check the shape by hand; from_chars alone accepts more (and "inf", "nan").
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
    // Digits on one side of the dot are enough: "1." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are not numbers.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over rules the text out: "1.2.3" stops at its second dot.
  if (i != body.size()) return std::nullopt;
  // from_chars wants a digit before a lone trailing dot to be all there is; pad.
  std::string text(body);
  if (text.front() == '.') text.insert(text.begin(), '0');
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    d = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  (void)p;
  return Node::floating(negative ? -d : d, mark);
}

// The order matters. Integers are tried before floats because the float shape also accepts bare
// digits, so "8080" would otherwise become a float. "1.0" fails as an integer and becomes a float;
// "1.0.0" fails as both and stays a string.
Node core_resolve(std::string_view s, Mark mark) {
  if (is_null_text(s)) return Node::null(mark);
  if (auto b = bool_text(s)) return Node::boolean(*b, mark);
  if (auto n = int_node(s, mark)) return std::move(*n);
  if (auto n = float_node(s, mark)) return std::move(*n);
  return Node::string(std::string(s), mark);
}

Style style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Plain;
  }
}

Mark mark_of(const yaml_mark_t& m) {
  // libyaml counts lines and columns from 0, marks count from 1.
  return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

std::string at(const yaml_mark_t& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

// The parser's failure; its texts are libyaml's own, fixed, with the
// offending byte the only piece of the text (left out of the bare message).
ReadError parser_error(const yaml_parser_t& p) {
  const char* problem = p.problem ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR: return ReadError{Format::Yaml, "", "out of memory while parsing YAML", Mark{}, {}};
    case YAML_READER_ERROR: {
      std::string bare = fmt::format("{} at byte {}", problem, p.problem_offset);
      // With -1 there is no offending value to show, so the bare text serves as the whole message.
      if (p.problem_value == -1) return ReadError{Format::Yaml, "", std::move(bare), Mark{}, {}};
      std::string message = fmt::format("{}: #{:X} at byte {}", problem, p.problem_value, p.problem_offset);
      return ReadError{Format::Yaml, "", std::move(message), Mark{}, std::move(bare)};
    }
    default: {
      // The position is written into the message itself, so the Mark is left at its default.
      std::string out = fmt::format("{} at {}", problem, at(p.problem_mark));
      if (p.context) out += fmt::format(", {} at {}", p.context, at(p.context_mark));
      return ReadError{Format::Yaml, "", std::move(out), Mark{}, {}};
    }
  }
}

// A snapshot of an anchored node with the two measures that alias() checks before copying it. They
// are taken once, when the anchor is stored, so repeated aliases need no new walk.
struct Anchored {
  Node node;
  std::size_t height = 0;  // containers on the longest path down (a scalar: 0)
  std::size_t size = 1;    // nodes in the subtree
};

// Walks the subtree recursively, which stays shallow because open() and alias() limit nesting. For
// `[a, [b]]` the inner list has height 1 and size 2, the outer one height 2 and size 4.
void measure(const Node& n, std::size_t& height, std::size_t& size) {
  height = 0;
  size = 1;
  auto child = [&](const Node& c) {
    std::size_t h = 0, s = 0;
    measure(c, h, s);
    height = std::max(height, h);
    size += s;
  };
  for (const Node& c : n.items()) child(c);
  // Keys are measured like values, since a YAML key may itself be a container.
  for (const Member& m : n.members()) {
    child(m.key);
    child(m.value);
  }
  if (!n.is_scalar()) ++height;
}

// Serves a single run: the parser's input is consumed and the root is moved out at the end.
// Copying is disabled because the destructor frees buffers that the parser owns.
class Builder {
 public:
  explicit Builder(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps the pointer rather than a copy, so the text must outlive the Builder.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Parsed<Node> run() {
    int documents = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return parser_error(parser_);
      // A failure is carried out of the switch instead of being returned from inside it, so that
      // the event is freed on that way too.
      std::optional<ReadError> err;
      bool done = false;
      switch (event.type) {
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) err = error("more than one YAML document in the text", event.start_mark);
          break;
        case YAML_STREAM_END_EVENT:
          // An empty or comment-only text gives a stream without any document.
          if (documents == 0) err = error("EOF while parsing a value", event.start_mark);
          done = true;
          break;
        case YAML_SCALAR_EVENT: err = scalar(event); break;
        case YAML_SEQUENCE_START_EVENT:
          err = open(Node::array(mark_of(event.start_mark)), event.data.sequence_start.anchor, event.start_mark);
          break;
        case YAML_MAPPING_START_EVENT:
          err = open(Node::object(mark_of(event.start_mark)), event.data.mapping_start.anchor, event.start_mark);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: close(); break;
        case YAML_ALIAS_EVENT: err = alias(event); break;
        default: break;
      }
      // Scalar text, tag and anchor belong to the event, so whatever is kept must have been copied
      // before this point.
      yaml_event_delete(&event);
      if (err) return std::move(*err);
      if (done) return std::move(root_);
    }
  }

 private:
  struct Frame {
    // Points into the tree and stays valid while the frame is open: nodes are added only to the
    // innermost container, so the vector holding this one cannot grow until the frame is closed.
    Node* node;
    std::string anchor;  // empty when the container has none
    // Used for mappings only, where key and value arrive in turn; place() flips it each time.
    bool expecting_key = true;
  };

  static ReadError error(std::string message, const yaml_mark_t& m, std::string bare = {}) {
    return ReadError{Format::Yaml, "", std::move(message), mark_of(m), std::move(bare)};
  }

  // Places a finished or newly opened node where the innermost container wants it.
  Node* place(Node n) {
    // An alias counts as one node here whatever its size; its full size goes to aliased_.
    ++nodes_;
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      top.node->items().push_back(std::move(n));
      return &top.node->items().back();
    }
    if (top.expecting_key) {
      top.expecting_key = false;
      // The value is a placeholder until the next node arrives. Repeated keys are all kept, which
      // leaves it to the typed readers to refuse or merge them.
      top.node->members().push_back(Member{std::move(n), Node()});
      return &top.node->members().back().key;
    }
    top.expecting_key = true;
    top.node->members().back().value = std::move(n);
    return &top.node->members().back().value;
  }

  void remember(std::string_view anchor, const Node& n) {
    if (anchor.empty()) return;
    Anchored a{n, 0, 1};
    measure(a.node, a.height, a.size);
    // An anchor defined again replaces the earlier one for later aliases; aliases already expanded
    // keep their copy.
    anchors_.insert_or_assign(std::string(anchor), std::move(a));
  }

  static std::string_view name_of(const unsigned char* anchor) {
    return anchor ? reinterpret_cast<const char*>(anchor) : "";
  }

  std::optional<ReadError> scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    // Built from the length, so a zero byte inside a scalar does not cut it short.
    const std::string_view raw(reinterpret_cast<const char*>(s.value), s.length);
    std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
    if (tag == "!") tag = "";  // the non-specific tag of quoted scalars
    auto resolved = resolve_yaml_scalar(raw, style_of(s.style), tag, mark_of(e.start_mark));
    if (!resolved) return std::move(resolved).error();
    Node* placed = place(std::move(resolved).value());
    remember(name_of(s.anchor), *placed);
    return std::nullopt;
  }

  std::optional<ReadError> open(Node n, const unsigned char* anchor, const yaml_mark_t& m) {
    // Checked before placing: with as many containers open as the limit allows, one more would be
    // too deep.
    if (stack_.size() >= kMaxDepth) {
      return error(fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxDepth), m);
    }
    Node* placed = place(std::move(n));
    // The name is copied because the event is freed long before close() needs it.
    stack_.push_back(Frame{placed, std::string(name_of(anchor))});
    return std::nullopt;
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // An anchor is stored only once its container is complete. An alias inside its own container,
    // as in `&a [*a]`, therefore finds no such anchor unless an earlier one had that name, and no
    // cycle can arise.
    remember(f.anchor, *f.node);
  }

  std::optional<ReadError> alias(const yaml_event_t& e) {
    const char* name = reinterpret_cast<const char*>(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return error(fmt::format("unknown anchor `{}`", name), e.start_mark, "unknown anchor");
    const Anchored& a = it->second;
    // The copy adds its own height to the containers already open: inside two of them, a flat list
    // of height 1 reaches depth 3.
    if (stack_.size() + a.height > kMaxDepth) {
      return error(fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxDepth), e.start_mark);
    }
    // Added and checked before the copy is made, so an expansion that is too large is refused
    // before it costs memory. With fewer than 100000 nodes placed, an anchor of size 1001 can be
    // used 99 times (99099); the next use gives 100100 and fails.
    aliased_ += a.size;
    if (aliased_ > std::max(kMinAliasBudget, nodes_)) {
      return error("repetition limit exceeded: aliases expand the document too far", e.start_mark);
    }
    Node copy = a.node;
    // A failure on the copied node is then reported where the alias stands, not where the anchor
    // was defined.
    copy.set_mark(mark_of(e.start_mark));
    place(std::move(copy));
    return std::nullopt;
  }

  yaml_parser_t parser_;
  Node root_;
  std::vector<Frame> stack_;
  std::map<std::string, Anchored, std::less<>> anchors_;
  std::size_t nodes_ = 0;
  std::size_t aliased_ = 0;
};

}  // namespace

Parsed<Node> resolve_yaml_scalar(std::string_view raw, Style style, std::string_view tag, Mark mark) {
  // Attaches the source text, style and tag to the result, so that a reader can still take the
  // scalar as written after it has been typed.
  auto typed = [&](Node n) {
    n.set_yaml_scalar(std::string(raw), style, std::string(tag));
    return n;
  };
  if (tag.empty()) {
    if (style == Style::Plain) return typed(core_resolve(raw, mark));
    return typed(Node::string(std::string(raw), mark));
  }
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) {
    // A tag of the application's own: the scalar keeps its usual meaning.
    return typed(style == Style::Plain ? core_resolve(raw, mark) : Node::string(std::string(raw), mark));
  }
  const std::string_view name = tag.substr(kTagPrefix.size());
  auto bad = [&] {
    return ReadError{Format::Yaml, "", fmt::format("invalid value `{}` for the tag !!{}", raw, name), mark,
                     fmt::format("invalid value for the tag !!{}", name)};
  };
  if (name == "str") return typed(Node::string(std::string(raw), mark));
  if (name == "null") {
    // From here on the style is not consulted: a quoted "true" tagged !!bool is still a boolean.
    if (!is_null_text(raw)) return bad();
    return typed(Node::null(mark));
  }
  if (name == "bool") {
    auto b = bool_text(raw);
    if (!b) return bad();
    return typed(Node::boolean(*b, mark));
  }
  if (name == "int") {
    auto n = int_node(raw, mark);
    // int_node turns decimals outside the 64-bit range into floats, so a float here means the
    // number is too large for !!int.
    if (!n || n->is_float()) return bad();
    return typed(std::move(*n));
  }
  if (name == "float") {
    auto n = float_node(raw, mark);
    // float_node already takes bare digits, so this fallback serves the prefixed forms: `!!float
    // 0x10` gives 16.0.
    if (!n) n = int_node(raw, mark);
    if (!n) return bad();
    return typed(Node::floating(n->as_double(), mark));
  }
  // Other tags under the standard prefix, such as !!timestamp, are treated as if the scalar had
  // none.
  return typed(style == Style::Plain ? core_resolve(raw, mark) : Node::string(std::string(raw), mark));
}

Parsed<Node> parse_yaml(std::string_view text) {
  Builder b(text);
  return b.run();
}

}  // namespace zorvane::doc
