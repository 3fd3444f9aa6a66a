/*
 * Walks a parsed program node by node and appends the text to one output string. The state lives
 * in stacks: contexts for paths, iteration data for names such as @index, block parameters, and
 * partial scopes. Blocks and partials push what they need, render a nested program and pop again;
 * parameters and partials are searched from the top, so inner names hide outer ones. The stacks
 * hold plain pointers, so whatever is pushed must live until its pop. The first error travels
 * straight up to evaluate and ends the Renderer.
 */
#include "zorvane/manifest/template/evaluator.h"

#include <fmt/format.h>

#include <array>

namespace zorvane::templating {

namespace {

// Bounds the recursion of rendering (blocks within blocks, partials calling
// partials, a partial calling itself) so that it ends in an error, never in
// an exhausted stack.
constexpr int kMaxDepth = 256;

const Json kTrue(true);
const Json kFalse(false);

// What an {{#each}} iteration offers as @index, @key, @first and @last.
struct DataFrame {
  Json index;
  Json key;
  bool first = false;
  bool last = false;
};

// The names of `as |a b|` bound to the values of one block.
struct ParamFrame {
  const std::vector<std::string>* names;
  // The second entry is null for a block that offers one value; a name without a value falls
  // through to the context.
  std::array<const Json*, 2> values;
};

// Each entry sets one of the two pointers: render pushes a program that has inline partials, and a
// partial called with a block body pushes that body.
struct PartialScope {
  const Program* program = nullptr;        // whose inline partials are visible
  const Program* partial_block = nullptr;  // what {{> @partial-block}} renders
};

class Renderer {
 public:
  Renderer(const Json& root, std::string& out) : root_(root), out_(&out) { contexts_.push_back(&root); }

  Result<void> render(const Program& program) {
    if (++depth_ > kMaxDepth) return ZorvaneError::template_error("template nested too deeply");
    const bool scoped = !program.inlines.empty();
    // The whole list is visible before the first node runs, so {{> p}} may stand ahead of the
    // inline that defines p.
    if (scoped) partials_.push_back({&program, nullptr});
    for (const Node& node : program.nodes) {
      ZORVANE_TRY(std::visit([this](const auto& n) { return visit(n); }, node.v));
    }
    if (scoped) partials_.pop_back();
    --depth_;
    return ok();
  }

 private:
  static ZorvaneError error(std::string what, Position pos) {
    return ZorvaneError::template_error(std::move(what) + describe(pos));
  }

  static std::string head_name(const Call& call) {
    if (const auto* path = std::get_if<PathExpr>(&call.head.v)) return path->original;
    if (const auto* lit = std::get_if<Literal>(&call.head.v)) return lit->value.dump();
    return "(...)";
  }

  static ZorvaneError helper_failed(const Call& call, std::string_view reason) {
    return ZorvaneError::template_error(
        fmt::format("helper \"{}\" failed{}: {}", head_name(call), describe(call.pos), reason));
  }

  Result<void> visit(const TextNode& node) {
    out_->append(node.text);
    return ok();
  }

  Result<void> visit(const OutputNode& node) {
    ZORVANE_TRY_ASSIGN(const Value value, eval_call(node.call));
    if (!node.escape) {
      append_text(*out_, value);
    } else if (value.get().is_string()) {
      append_escaped(*out_, value.get().get_ref<const std::string&>());
    } else {
      append_escaped(*out_, to_text(value));
    }
    return ok();
  }

  // Evaluates all parameters before the helper runs, so {{or flag (gt name 1)}} fails on the text
  // in name although flag alone would settle the answer.
  Result<std::vector<Value>> eval_params(const Call& call) {
    std::vector<Value> params;
    params.reserve(call.params.size());
    for (const Expr& p : call.params) {
      ZORVANE_TRY_ASSIGN(Value v, eval(p));
      params.push_back(std::move(v));
    }
    return params;
  }

  Result<HashArgs> eval_hash(const std::vector<std::pair<std::string, Expr>>& hash) {
    HashArgs args;
    args.reserve(hash.size());
    for (const auto& [key, expr] : hash) {
      ZORVANE_TRY_ASSIGN(Value v, eval(expr));
      args.emplace_back(key, std::move(v));
    }
    return args;
  }

  // A helper call, or the value of a lone name.
  Result<Value> eval_call(const Call& call) {
    if (call.helper) {
      if (is_block_helper(*call.helper)) {
        return error(fmt::format("helper \"{}\" can only be used as a block", head_name(call)), call.pos);
      }
      ZORVANE_TRY_ASSIGN(const std::vector<Value> params, eval_params(call));
      ZORVANE_TRY_ASSIGN(const HashArgs hash, eval_hash(call.hash));
      Result<Value> result = call_expression_helper(*call.helper, params, hash);
      if (!result) return helper_failed(call, result.error().message());
      return std::move(result).value();
    }
    // A lone unknown name is a value that may be absent, but arguments can only be meant for a
    // helper, so with them the name is an error.
    if (call.has_arguments()) return error(fmt::format("missing helper \"{}\"", head_name(call)), call.pos);
    return eval(call.head);
  }

  Result<Value> eval(const Expr& expr) {
    if (const auto* path = std::get_if<PathExpr>(&expr.v)) return resolve(*path);
    if (const auto* lit = std::get_if<Literal>(&expr.v)) return Value::ref(lit->value);
    return eval_call(*std::get<std::unique_ptr<Call>>(expr.v));
  }

  // Follows parts starting at from, which is 1 when the first part was already used up as a
  // parameter or data name. It stops at the first absent member: {{nested.nope.deeper}} ends at
  // nope and renders as nothing.
  static Value walk(Value base, const std::vector<std::string>& parts, size_t from) {
    for (size_t i = from; i < parts.size() && !base.missing(); ++i) base = base.member(parts[i]);
    return base;
  }

  Value resolve(const PathExpr& path) const {
    if (path.data) return resolve_data(path);
    // Only a plain name can be a block parameter; a scoped path or one with ../ goes straight to
    // the contexts. Innermost frames come first. In {{#each list as |v i|}} the second pass binds
    // v to "b" and i to 1, so {{i}}{{v}} gives 1b.
    if (!path.scoped && path.depth == 0 && !path.parts.empty()) {
      for (auto frame = params_.rbegin(); frame != params_.rend(); ++frame) {
        for (size_t i = 0; i < frame->names->size() && i < frame->values.size(); ++i) {
          if ((*frame->names)[i] == path.parts[0] && frame->values[i] != nullptr) {
            return walk(Value::ref(*frame->values[i]), path.parts, 1);
          }
        }
      }
    }
    // More ../ than there are contexts gives an absent value, not an error, and the check keeps
    // the subtraction below from wrapping. With the root and one item stacked, depth 1 picks index
    // 2 - 1 - 0 - 1 = 0, the root.
    if (path.depth >= contexts_.size()) return Value();
    return walk(Value::ref(*contexts_[contexts_.size() - 1 - path.depth]), path.parts, 0);
  }

  Value resolve_data(const PathExpr& path) const {
    if (path.parts.empty()) return Value();
    const std::string& name = path.parts[0];
    if (name == "root") return walk(Value::ref(root_), path.parts, 1);
    // Only each pushes a data frame, so @index inside a nested with still means the loop around
    // it, and @../ counts loops, not contexts.
    if (path.depth >= data_.size()) return Value();
    const DataFrame& frame = *data_[data_.size() - 1 - path.depth];
    if (name == "index") return walk(Value::ref(frame.index), path.parts, 1);
    if (name == "key") return walk(Value::ref(frame.key), path.parts, 1);
    if (name == "first") return Value::ref(frame.first ? kTrue : kFalse);
    if (name == "last") return Value::ref(frame.last ? kTrue : kFalse);
    return Value();
  }

  // Renders `program` with `context` (when given) as the current context, the
  // iteration's data and the block's parameters bound.
  Result<void> render_in(const Program& program, const Json* context, const DataFrame* data, const BlockNode& block,
                         std::array<const Json*, 2> params) {
    if (context != nullptr) contexts_.push_back(context);
    if (data != nullptr) data_.push_back(data);
    const bool bind = !block.block_params.empty();
    if (bind) params_.push_back({&block.block_params, params});
    // The result is kept rather than returned at once, so the pops below run after a failed render
    // too.
    Result<void> result = render(program);
    if (bind) params_.pop_back();
    if (data != nullptr) data_.pop_back();
    if (context != nullptr) contexts_.pop_back();
    return result;
  }

  Result<void> render_inverse(const BlockNode& block) {
    if (block.inverse == nullptr) return ok();
    return render(*block.inverse);
  }

  Result<Value> single_param(const BlockNode& block) {
    if (block.call.params.size() != 1) {
      return helper_failed(block.call, fmt::format("expects 1 parameter, got {}", block.call.params.size()));
    }
    return eval(block.call.params[0]);
  }

  Result<void> visit(const BlockNode& block) {
    if (!block.call.helper) {
      if (block.call.has_arguments()) {
        return error(fmt::format("missing helper \"{}\"", head_name(block.call)), block.call.pos);
      }
      ZORVANE_TRY_ASSIGN(const Value value, eval(block.call.head));
      return render_section(value, block);
    }
    switch (*block.call.helper) {
      case HelperId::If:
      case HelperId::Unless: {
        ZORVANE_TRY_ASSIGN(const Value value, single_param(block));
        ZORVANE_TRY_ASSIGN(const HashArgs hash, eval_hash(block.call.hash));
        bool truth = is_truthy(value);
        // includeZero makes numbers count as true before unless turns the answer round: for 0, if
        // renders its body and unless its {{else}} part.
        if (const Value* zero = find_hash(hash, "includeZero"); zero != nullptr && is_truthy(*zero)) {
          truth = truth || value.get().is_number();
        }
        if (*block.call.helper == HelperId::Unless) truth = !truth;
        return truth ? render(*block.body) : render_inverse(block);
      }
      case HelperId::With: {
        ZORVANE_TRY_ASSIGN(const Value value, single_param(block));
        if (!is_truthy(value)) return render_inverse(block);
        return render_in(*block.body, &value.get(), nullptr, block, {&value.get(), nullptr});
      }
      case HelperId::Each: {
        ZORVANE_TRY_ASSIGN(const Value value, single_param(block));
        return render_each(value, block);
      }
      case HelperId::Raw:
        return render(*block.body);
      default: {
        // An expression helper as a block: its result opens a section.
        ZORVANE_TRY_ASSIGN(const Value value, eval_call(block.call));
        return render_section(value, block);
      }
    }
  }

  // {{#name}}: nothing or the {{else}} part when the value is falsy, one pass
  // per element of an array, the body with the current context for true, and
  // the body with the value as context otherwise.
  Result<void> render_section(const Value& value, const BlockNode& block) {
    if (!is_truthy(value)) return render_inverse(block);
    const Json& json = value.get();
    if (json.is_array()) return render_each(value, block);
    if (json.is_boolean()) return render(*block.body);
    return render_in(*block.body, &json, nullptr, block, {&json, nullptr});
  }

  Result<void> render_each(const Value& value, const BlockNode& block) {
    const Json& json = value.get();
    // Covers absent values, scalars and empty collections alike, so {{#each obj.x}} over the
    // number 1 renders the {{else}} part.
    if ((!json.is_array() && !json.is_object()) || json.empty()) return render_inverse(block);
    // One frame is reused for all passes, which works because render_in pops it before the next
    // pass changes it.
    DataFrame frame;
    const size_t n = json.size();
    size_t i = 0;
    for (auto it = json.begin(); it != json.end(); ++it, ++i) {
      frame.index = i;
      frame.key = json.is_object() ? Json(it.key()) : Json(i);
      frame.first = i == 0;
      frame.last = i + 1 == n;
      const Json& element = *it;
      ZORVANE_TRY(render_in(*block.body, &element, &frame, block,
                            {&element, json.is_object() ? &frame.key : &frame.index}));
    }
    return ok();
  }

  // Searches the scopes open at the time of the call, innermost first, so a partial can use the
  // partials its caller sees. Null means that none matched.
  const Program* find_partial(const std::string& name) const {
    for (auto scope = partials_.rbegin(); scope != partials_.rend(); ++scope) {
      if (name == "@partial-block") {
        if (scope->partial_block != nullptr) return scope->partial_block;
        continue;
      }
      if (scope->program == nullptr) continue;
      for (const InlinePartial& p : scope->program->inlines) {
        if (p.name == name) return p.body.get();
      }
    }
    return nullptr;
  }

  Result<void> visit(const PartialNode& node) {
    ZORVANE_TRY_ASSIGN(const Value name_value, eval(node.name));
    if (!name_value.get().is_string()) return error("a partial's name must be a text", node.pos);
    const std::string& name = name_value.get().get_ref<const std::string&>();
    const Program* target = find_partial(name);
    const bool use_fallback = target == nullptr && node.fallback != nullptr;
    if (use_fallback) target = node.fallback.get();
    if (target == nullptr) return error(fmt::format("partial \"{}\" not found", name), node.pos);

    // Pushed as a context of its own below, even when it is the caller's, so ../ inside a partial
    // reaches the caller's current context.
    Value context = Value::ref(*contexts_.back());
    if (node.context) {
      ZORVANE_TRY_ASSIGN(context, eval(*node.context));
    }
    // Hash values are read in the caller's context, before the new one is pushed. They go into a
    // copy and win over keys of the same name; a context that is not an object gives way to an
    // empty one. {{> p nested.inner extra=name}} turns {"v": "deep"} into {"v": "deep", "extra":
    // "web"}.
    if (!node.hash.empty()) {
      ZORVANE_TRY_ASSIGN(const HashArgs hash, eval_hash(node.hash));
      Json merged = context.get().is_object() ? context.get() : Json::object();
      for (const auto& [key, v] : hash) {
        if (!v.missing()) merged[key] = v.get();
      }
      context = Value::owned(std::move(merged));
    }

    std::string indented;
    std::string* const out = out_;
    if (!node.indent.empty()) out_ = &indented;
    // A partial that was found gets the block's body as @partial-block; when the body itself is
    // the target, there is nothing to offer.
    const bool block_scope = node.fallback != nullptr && !use_fallback;
    if (block_scope) partials_.push_back({nullptr, node.fallback.get()});
    contexts_.push_back(&context.get());
    Result<void> result = render(*target);
    contexts_.pop_back();
    if (block_scope) partials_.pop_back();
    // Restored before the error check, since out_ must not keep pointing at the local string, and
    // before append_indented, which writes through out_.
    out_ = out;
    ZORVANE_TRY(result);
    if (!node.indent.empty()) append_indented(indented, node.indent);
    return ok();
  }

  // A partial standing alone on an indented line has every line it renders
  // indented the same way.
  void append_indented(const std::string& text, const std::string& indent) {
    // Each line keeps its own line break and no indentation follows the last one: "x\ny\n" with
    // two spaces becomes "  x\n  y\n".
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      out_->append(indent).append(text, start, end - start);
      start = end;
    }
  }

  const Json& root_;
  std::string* out_;
  // Never empty while rendering: the constructor pushes the root and later pushes are popped in
  // pairs. visit(PartialNode) relies on that when it calls back().
  std::vector<const Json*> contexts_;
  std::vector<const DataFrame*> data_;
  std::vector<ParamFrame> params_;
  std::vector<PartialScope> partials_;
  int depth_ = 0;
};

}  // namespace

Result<void> evaluate(const Program& program, const Json& context, std::string& out) {
  return Renderer(context, out).render(program);
}

}  // namespace zorvane::templating
