// Reading the YAML configuration file. libfyaml parses the text with its
// diagnostics collected (its printed form echoes source lines, which may
// hold secrets); its events build a small tree of our own in which aliases
// stay visible, which is walked to resolve secret references and decoded
// strictly. Every step is linear in the size of the file and looks at the
// run's context as it goes. Error texts give line, column and a generic
// message, never the source text.
#include "config/file.h"

#include <libfyaml.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace kpz::config {

namespace {

// Bound on the nodes one walk may reach through aliases, so that aliases of
// aliases cannot expand without limit (the file's own nodes do not count).
constexpr size_t kMaxNodes = 100000;
// Bound on the depth of one walk (aliases included), so the recursion
// stays well within the stack.
constexpr int kMaxDepth = 512;

struct YNode;
using YPtr = const YNode*;

struct YNode {
  enum class Kind { kScalar, kMap, kSeq, kAlias };
  Kind kind = Kind::kScalar;
  std::string value;  // scalar text
  bool plain = true;  // plain (unquoted) scalar
  std::string tag;    // explicit tag as written, or empty
  std::vector<std::pair<YPtr, YPtr>> pairs;
  std::vector<YPtr> items;
  const YNode* target = nullptr;  // alias
  int line = 0, col = 0;
  // Of the file's own nodes: the nodes of this subtree, whether an alias or
  // a reference is among them, and (mappings) whether its scalar keys have
  // distinct texts.
  size_t size = 1;
  bool has_alias = false;
  bool has_ref = false;
  bool unique_keys = true;
};

// Owns every node of one decoding: the file's tree and the walks' copies.
// Nodes never move, so they point at each other plainly; they are made in
// blocks, so a large file costs few allocations.
class Arena {
 public:
  YNode* New() {
    if (used_ == kBlock) {
      blocks_.push_back(std::make_unique<YNode[]>(kBlock));
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }
  YNode* Copy(const YNode& n) {
    YNode* c = New();
    *c = n;
    return c;
  }
  YNode* Null(int line, int col) {
    YNode* n = New();
    n->line = line;
    n->col = col;
    return n;
  }

 private:
  static constexpr size_t kBlock = 256;
  std::vector<std::unique_ptr<YNode[]>> blocks_;
  size_t used_ = kBlock;
};

bool TagIs(std::string_view tag, std::string_view name) {
  for (std::string_view prefix : {std::string_view("!!"), std::string_view("tag:yaml.org,2002:")}) {
    if (tag.size() == prefix.size() + name.size() && tag.starts_with(prefix) &&
        tag.ends_with(name)) {
      return true;
    }
  }
  return false;
}

bool IsNull(const YNode* n) {
  if (!n) return true;
  if (n->kind != YNode::Kind::kScalar) return false;
  if (TagIs(n->tag, "null")) return true;
  if (!n->tag.empty() || !n->plain) return false;
  return n->value.empty() || n->value == "~" || n->value == "null" || n->value == "Null" ||
         n->value == "NULL";
}

// A diagnostic message is kept only when it cannot carry source text.
std::string SafeDiag(const char* msg) {
  if (!msg) return "syntax error";
  std::string_view m(msg);
  if (m.empty() || m.size() > 100) return "syntax error";
  for (char c : m) {
    if (!(base::IsASCIIAlnum(c) || c == ' ' || c == '-' || c == ',' || c == '(' || c == ')')) {
      return "syntax error";
    }
  }
  return std::string(m);
}

bool OnlyCommentsOrBlank(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t.starts_with('#') || t == "---" || t == "...") continue;
    return false;
  }
  return true;
}

// How often a long loop looks at the run's context: often enough that a
// signal or the deadline ends the reading of a large file at once, rarely
// enough to cost nothing.
constexpr size_t kContextEvery = 1024;

// The identity of a mapping key for the duplicate check, as the parser
// knew it: a scalar by its text whatever its style and tag, an alias by the
// anchor it names, a sequence item by item, a mapping as a set of pairs. A
// missing key is the empty text. Each form delimits itself, so the forms
// of two keys are equal exactly when the keys are.
void KeyIdentity(const YNode& n, std::string* out) {
  auto text = [out](char kind, std::string_view s) {
    out->push_back(kind);
    out->append(std::to_string(s.size()));
    out->push_back(':');
    out->append(s);
  };
  switch (n.kind) {
    case YNode::Kind::kScalar:
      text('s', n.value);
      return;
    case YNode::Kind::kAlias:
      text('*', n.value);
      return;
    case YNode::Kind::kSeq:
      out->push_back('[');
      for (const auto& i : n.items) KeyIdentity(*i, out);
      out->push_back(']');
      return;
    case YNode::Kind::kMap: {
      std::vector<std::string> pairs;
      pairs.reserve(n.pairs.size());
      for (const auto& [k, v] : n.pairs) {
        std::string p;
        KeyIdentity(*k, &p);
        KeyIdentity(*v, &p);
        pairs.push_back(std::move(p));
      }
      std::sort(pairs.begin(), pairs.end());
      out->push_back('{');
      for (const std::string& p : pairs) text('p', p);
      out->push_back('}');
      return;
    }
  }
}

// Builds the tree from the parser's events, for the first document of the
// stream. Anchors are kept by name (a later definition replaces an earlier
// one, as in YAML), so an alias costs one lookup; the document API looks
// anchors up by walking all of them, and checks each mapping key against
// every key before it, which made large files quadratic.
class Builder {
 public:
  Builder(const base::Context& ctx, Arena* arena) : ctx_(ctx), arena_(*arena) {}

  base::Error Take(fy_event* event) {
    const fy_event& ev = *event;
    if (++events_ % kContextEvery == 0) {
      if (base::Error e = ctx_.Err()) return e;
    }
    switch (ev.type) {
      case FYET_DOCUMENT_END:
      case FYET_STREAM_END:
        done_ = true;
        return nullptr;
      case FYET_SCALAR: {
        YNode* n = New(YNode::Kind::kScalar, ev.scalar.tag);
        if (fy_token* t = ev.scalar.value) {
          size_t len = 0;
          if (const char* v = fy_token_get_text(t, &len)) n->value.assign(v, len);
          fy_scalar_style st = fy_token_scalar_style(t);
          n->plain = st == FYSS_PLAIN || st == FYSS_ANY;
          Place(n, t);
        }
        n->has_ref = secretref::IsRef(n->value);
        Anchor(ev.scalar.anchor, n);
        return Add(n);
      }
      case FYET_ALIAS: {
        // The value is the anchor's name, which only the duplicate check reads.
        YNode* n = New(YNode::Kind::kAlias, nullptr);
        n->has_alias = true;
        size_t len = 0;
        if (const char* v = fy_token_get_text(ev.alias.anchor, &len)) n->value.assign(v, len);
        Place(n, ev.alias.anchor);
        auto it = anchors_.find(n->value);
        if (it == anchors_.end()) {
          return base::Errorf("yaml: line %d, column %d: unknown anchor", n->line, n->col);
        }
        n->target = it->second;
        return Add(n);
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        bool seq = ev.type == FYET_SEQUENCE_START;
        YNode* n = New(seq ? YNode::Kind::kSeq : YNode::Kind::kMap,
                     seq ? ev.sequence_start.tag : ev.mapping_start.tag);
        // A collection that is a key is placed where it starts (a value
        // keeps its key's place, which messages about it name).
        if (!stack_.empty() && stack_.back().node->kind == YNode::Kind::kMap &&
            !stack_.back().key) {
          if (const fy_mark* m = fy_event_start_mark(event)) {
            n->line = m->line + 1;
            n->col = m->column + 1;
          }
        }
        // Registered now, so that an alias inside names it (and the walk
        // reports the cycle).
        Anchor(seq ? ev.sequence_start.anchor : ev.mapping_start.anchor, n);
        stack_.push_back({n, nullptr});
        return nullptr;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        if (stack_.empty()) return base::NewError("yaml: unbalanced collection");
        YNode* n = stack_.back().node;
        stack_.pop_back();
        if (n->kind == YNode::Kind::kMap) {
          if (base::Error e = CheckKeys(*n)) return e;
        }
        return Add(n);
      }
      default:
        return nullptr;
    }
  }

  bool done() const { return done_; }
  YPtr root() const { return root_; }

 private:
  struct Frame {
    YNode* node;
    YPtr key;  // in a mapping, the key whose value comes next
  };

  // Refuses a mapping's first key (in the order of the file) that repeats
  // an earlier one. Scalars and aliases are kept by their text (the nodes
  // outlive the sets), others by identity.
  static base::Error CheckKeys(const YNode& map) {
    std::unordered_set<std::string_view> scalars, aliases;
    std::unordered_set<std::string> others;
    scalars.reserve(map.pairs.size());
    for (const auto& [k, v] : map.pairs) {
      bool fresh;
      if (k->kind == YNode::Kind::kScalar) {
        fresh = scalars.insert(k->value).second;
      } else if (k->kind == YNode::Kind::kAlias) {
        fresh = aliases.insert(k->value).second;
      } else {
        std::string identity;
        KeyIdentity(*k, &identity);
        fresh = others.insert(std::move(identity)).second;
      }
      if (!fresh) {
        return base::Errorf("yaml: line %d, column %d: duplicate key", k->line, k->col);
      }
    }
    return nullptr;
  }

  // A new node at the place its parent gives: the key's for a value, else
  // the parent's own (the root's is the start). Scalars and aliases then
  // take their own.
  YNode* New(YNode::Kind kind, fy_token* tag) {
    YNode* n = arena_.New();
    n->kind = kind;
    if (stack_.empty()) {
      n->line = n->col = 1;
    } else {
      const Frame& f = stack_.back();
      const YNode* from = f.key ? f.key : f.node;
      n->line = from->line;
      n->col = from->col;
    }
    if (tag) {
      size_t len = 0;
      if (const char* t = fy_token_get_text(tag, &len)) n->tag.assign(t, len);
    }
    return n;
  }

  static void Place(YNode* n, fy_token* t) {
    if (const fy_mark* m = fy_token_start_mark(t)) {
      n->line = m->line + 1;
      n->col = m->column + 1;
    }
  }

  void Anchor(fy_token* anchor, YNode* n) {
    if (!anchor) return;
    size_t len = 0;
    if (const char* a = fy_token_get_text(anchor, &len)) {
      anchors_.insert_or_assign(std::string(a, len), n);
    }
  }

  // A finished node becomes the root, an item, a key or a value.
  base::Error Add(YPtr n) {
    if (stack_.empty()) {
      if (!root_) root_ = n;
      return nullptr;
    }
    Frame& f = stack_.back();
    YNode* p = f.node;
    if (p->kind == YNode::Kind::kMap && !f.key) {
      p->size += n->size;
      p->has_alias = p->has_alias || n->has_alias;
      f.key = n;
      return nullptr;
    }
    p->size += n->size;
    p->has_alias = p->has_alias || n->has_alias;
    p->has_ref = p->has_ref || n->has_ref;
    if (p->kind == YNode::Kind::kMap) {
      p->pairs.emplace_back(f.key, n);
      f.key = nullptr;
    } else {
      p->items.push_back(n);
    }
    return nullptr;
  }

  const base::Context& ctx_;
  Arena& arena_;
  size_t events_ = 0;
  bool done_ = false;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, YNode*> anchors_;
  YPtr root_ = nullptr;
};

base::Result<YPtr> ParseYAML(const base::Context& ctx, std::string_view text, Arena* arena) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.show_source = false;
  fy_diag* diag = fy_diag_create(&dcfg);
  if (!diag) return base::Fail(base::NewError("yaml: cannot set up the parser"));
  fy_diag_set_collect_errors(diag, true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG |
                                              FYPCF_DEFAULT_VERSION_AUTO);
  cfg.diag = diag;
  fy_parser* parser = fy_parser_create(&cfg);
  if (!parser || fy_parser_set_string(parser, text.data(), text.size()) != 0) {
    if (parser) fy_parser_destroy(parser);
    fy_diag_destroy(diag);
    return base::Fail(base::NewError("yaml: cannot set up the parser"));
  }
  Builder b(ctx, arena);
  base::Error err;
  while (!b.done()) {
    fy_event* ev = fy_parser_parse(parser);
    if (!ev) break;
    err = b.Take(ev);
    fy_parser_event_free(parser, ev);
    if (err) break;
  }
  // The rest of the stream is not used, but must parse too.
  for (size_t n = 1; !err; ++n) {
    fy_event* ev = fy_parser_parse(parser);
    if (!ev) break;
    fy_parser_event_free(parser, ev);
    if (n % kContextEvery == 0) err = ctx.Err();
  }
  if (!err) {
    void* it = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
      err = base::Errorf("yaml: line %d, column %d: %s", e->line, e->column, SafeDiag(e->msg));
    } else if (fy_parser_get_stream_error(parser)) {
      err = base::NewError("yaml: the document cannot be parsed");
    }
  }
  fy_parser_destroy(parser);
  fy_diag_destroy(diag);
  if (err) return base::Fail(err);
  YPtr root = b.root();
  if (!root && !OnlyCommentsOrBlank(text)) {
    return base::Fail(base::NewError("yaml: the document cannot be parsed"));
  }
  return root;
}

// The walk: copies the tree with aliases expanded; when resolving, scalars
// that are references are resolved (or nulled when a parameter overrides
// them). The run's context is looked at as it goes. A subtree free of
// aliases (and, when resolving, of references) is the same after the walk
// and is shared, not copied; reached through an alias, it still counts
// toward the bound with all its nodes.
struct Walker {
  Arena* arena = nullptr;
  bool resolving = false;
  const base::Context* ctx = nullptr;
  const secretref::Registry* registry = nullptr;
  const Params* params = nullptr;
  std::string file_kind;
  std::unordered_set<const YNode*> active;
  size_t visits = 0;
  size_t expanded = 0;  // nodes copied through an alias

  base::Result<YPtr> Walk(const YNode* n, const std::string& path, int depth = 0,
                          bool via_alias = false) {
    if (depth > kMaxDepth) {
      return base::Fail(
          base::Errorf("yaml: nesting at %s is deeper than %d levels", path, kMaxDepth));
    }
    if (via_alias && ++expanded > kMaxNodes) {
      return base::Fail(base::Errorf("yaml: aliases expand to more than %d nodes", kMaxNodes));
    }
    if (ctx && ++visits % kContextEvery == 0) {
      if (base::Error e = ctx->Err()) return base::Fail(e);
    }
    if (resolving && path == "params") return YPtr(arena->Null(n->line, n->col));
    if (!n->has_alias && !(resolving && n->has_ref)) {
      if (via_alias && (expanded += n->size) > kMaxNodes) {
        return base::Fail(base::Errorf("yaml: aliases expand to more than %d nodes", kMaxNodes));
      }
      return n;
    }
    if (active.count(n)) return base::Fail(base::Errorf("cyclic YAML alias at %s", path));
    if (n->kind == YNode::Kind::kAlias) return Walk(n->target, path, depth + 1, true);
    active.insert(n);
    YNode* out = arena->New();
    out->kind = n->kind;
    out->value = n->value;
    out->plain = n->plain;
    out->tag = n->tag;
    out->line = n->line;
    out->col = n->col;
    base::Error err;
    switch (n->kind) {
      case YNode::Kind::kMap:
        out->pairs.reserve(n->pairs.size());
        out->unique_keys = n->unique_keys;
        for (const auto& [k, v] : n->pairs) {
          YPtr key = k;
          if (k->kind == YNode::Kind::kAlias) {
            key = arena->Copy(*k->target);
            out->unique_keys = false;
          }
          std::string child = path;
          if (!(key->kind == YNode::Kind::kScalar && key->value == "<<")) {
            std::string name = key->kind == YNode::Kind::kScalar ? key->value : "";
            child = path.empty() ? name : path + "." + name;
          }
          auto w = Walk(v, child, depth + 1, via_alias);
          if (!w) {
            err = w.error();
            break;
          }
          out->pairs.emplace_back(key, *w);
        }
        break;
      case YNode::Kind::kSeq:
        out->items.reserve(n->items.size());
        for (const auto& c : n->items) {
          auto w = Walk(c, path, depth + 1, via_alias);
          if (!w) {
            err = w.error();
            break;
          }
          out->items.push_back(*w);
        }
        break;
      case YNode::Kind::kScalar:
        if (resolving && secretref::IsRef(n->value)) {
          if (FileValueOverridden(path, *params, file_kind)) {
            out = arena->Null(n->line, n->col);
          } else {
            // A signal or the deadline ends resolution between references.
            if (base::Error e = ctx->Err()) {
              err = e;
              break;
            }
            auto v = ResolveValue(*ctx, "file:" + path, n->value, registry);
            if (!v) {
              err = v.error();
              break;
            }
            out->value = std::move(*v);
            out->plain = true;
            out->tag.clear();
          }
        }
        break;
      case YNode::Kind::kAlias:
        break;
    }
    active.erase(n);
    if (err) return base::Fail(err);
    return YPtr(out);
  }
};

// Strict decoding of the walked tree.
// Keys are views of the walked tree's texts, which outlive the decoding.
using Entries = std::vector<std::pair<std::string_view, const YNode*>>;

base::Error TypeError(const YNode* n, const std::string& path, std::string_view want) {
  return base::Errorf("yaml: line %d, column %d: %s must be %s", n->line, n->col, path, want);
}

// The keys already in out are kept in a set, so a mapping of n keys takes
// linear time (a scan of out per key made large files quadratic).
base::Error Flatten(const YNode* n, const std::string& path, Entries* out, int depth = 0) {
  if (depth > 64) return TypeError(n, path, "a mapping without nested merges this deep");
  // The set is filled only when a key may repeat: a mapping's own scalar
  // keys are distinct unless one came from an alias.
  std::unordered_set<std::string_view> seen;
  bool check = !n->unique_keys || !out->empty();
  if (check) {
    seen.reserve(out->size() + n->pairs.size());
    for (const auto& e : *out) seen.insert(e.first);
  }
  std::vector<const YNode*> merges;
  out->reserve(out->size() + n->pairs.size());
  for (const auto& [k, v] : n->pairs) {
    if (k->kind != YNode::Kind::kScalar) continue;
    if (k->value == "<<" && k->plain) {
      merges.push_back(v);
      continue;
    }
    if (!check || seen.insert(k->value).second) out->emplace_back(k->value, v);
  }
  if (merges.empty()) return nullptr;
  if (!check) {
    seen.reserve(out->size());
    for (const auto& e : *out) seen.insert(e.first);
  }
  for (const YNode* m : merges) {
    std::vector<const YNode*> maps;
    if (m->kind == YNode::Kind::kMap) {
      maps.push_back(m);
    } else if (m->kind == YNode::Kind::kSeq) {
      for (const auto& i : m->items) maps.push_back(i);
    } else if (IsNull(m)) {
      continue;
    } else {
      return TypeError(m, path, "merged from a mapping");
    }
    for (const YNode* mm : maps) {
      if (mm->kind != YNode::Kind::kMap) return TypeError(mm, path, "merged from a mapping");
      Entries sub;
      if (base::Error e = Flatten(mm, path, &sub, depth + 1)) return e;
      for (auto& s : sub) {
        if (seen.insert(s.first).second) out->push_back(s);
      }
    }
  }
  return nullptr;
}

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

base::Error DecString(const YNode* n, const std::string& path, std::string* out) {
  if (IsNull(n)) return nullptr;
  if (n->kind != YNode::Kind::kScalar) return TypeError(n, path, "a text");
  *out = n->value;
  return nullptr;
}

base::Error DecInt(const YNode* n, const std::string& path, int64_t* out) {
  if (IsNull(n)) return nullptr;
  if (n->kind != YNode::Kind::kScalar || !n->plain || !(n->tag.empty() || TagIs(n->tag, "int"))) {
    return TypeError(n, path, "an integer");
  }
  std::string v = base::ReplaceAll(n->value, "_", "");
  bool neg = false;
  std::string_view s = v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
  }
  if (base != 10) s.remove_prefix(2);
  if (s.empty()) return TypeError(n, path, "an integer");
  unsigned __int128 acc = 0;
  for (char c : s) {
    int d = base::HexDigitValue(c);
    if (d < 0 || d >= base) return TypeError(n, path, "an integer");
    acc = acc * base + static_cast<unsigned>(d);
    if (acc > (static_cast<unsigned __int128>(1) << 63)) return TypeError(n, path, "an integer");
  }
  if (!neg && acc == (static_cast<unsigned __int128>(1) << 63)) {
    return TypeError(n, path, "an integer");
  }
  *out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(acc)) : static_cast<int64_t>(acc);
  return nullptr;
}

base::Error DecOptBool(const YNode* n, const std::string& path, std::optional<bool>* out) {
  if (IsNull(n)) return nullptr;
  if (n->kind != YNode::Kind::kScalar || !n->plain || !(n->tag.empty() || TagIs(n->tag, "bool"))) {
    return TypeError(n, path, "a boolean");
  }
  static const std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
  static const std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
  for (auto w : kTrue) {
    if (n->value == w) {
      *out = true;
      return nullptr;
    }
  }
  for (auto w : kFalse) {
    if (n->value == w) {
      *out = false;
      return nullptr;
    }
  }
  return TypeError(n, path, "a boolean");
}

base::Error DecBool(const YNode* n, const std::string& path, bool* out) {
  std::optional<bool> v;
  if (base::Error e = DecOptBool(n, path, &v)) return e;
  if (v) *out = *v;
  return nullptr;
}

// Decodes a section: a mapping or null. fields maps each known key to its
// decoder; other keys are ignored.
using FieldFn = std::function<base::Error(const YNode*, const std::string&)>;

base::Error DecSection(const YNode* n, const std::string& path,
                       const std::vector<std::pair<std::string_view, FieldFn>>& fields) {
  if (IsNull(n)) return nullptr;
  if (n->kind != YNode::Kind::kMap) return TypeError(n, path, "a mapping");
  Entries entries;
  if (base::Error e = Flatten(n, path, &entries)) return e;
  // Flatten gives each key once; the fields are decoded in their order.
  std::unordered_map<std::string_view, const YNode*> by_key;
  by_key.reserve(entries.size());
  for (const auto& [k, v] : entries) by_key.emplace(k, v);
  for (const auto& [name, fn] : fields) {
    auto it = by_key.find(name);
    if (it == by_key.end()) continue;
    if (base::Error e = fn(it->second, Join(path, name))) return e;
  }
  return nullptr;
}

FieldFn Str(std::string* p) {
  return [p](const YNode* n, const std::string& path) { return DecString(n, path, p); };
}
FieldFn Int(int64_t* p) {
  return [p](const YNode* n, const std::string& path) { return DecInt(n, path, p); };
}
FieldFn Bool(bool* p) {
  return [p](const YNode* n, const std::string& path) { return DecBool(n, path, p); };
}
FieldFn OptBool(std::optional<bool>* p) {
  return [p](const YNode* n, const std::string& path) { return DecOptBool(n, path, p); };
}

base::Error DecParams(const YNode* n, const std::string& path,
                      std::shared_ptr<const FileParams>* out) {
  if (IsNull(n)) return nullptr;
  if (n->kind != YNode::Kind::kMap) return TypeError(n, path, "a mapping");
  Entries entries;
  if (base::Error e = Flatten(n, path, &entries)) return e;
  FileParams m;
  for (const auto& [k, v] : entries) {
    // As DecString, with the key's path made only for an error.
    std::string s;
    if (!IsNull(v)) {
      if (v->kind != YNode::Kind::kScalar) return TypeError(v, Join(path, k), "a text");
      s = v->value;
    }
    m.emplace_hint(m.end(), k, std::move(s));
  }
  *out = std::make_shared<const FileParams>(std::move(m));
  return nullptr;
}

// Every section but params, which DecodeEarly reads before the walk that
// resolves references.
base::Error DecodeRecord(const YNode* root, FileConfig* f) {
  FileTransport& t = f->transport;
  FileOvrane& o = f->ovrane;
  const std::vector<std::pair<std::string_view, FieldFn>> fields = {
      {"mode", Str(&f->mode)},
      {"format", Str(&f->format)},
      {"timeout", Str(&f->timeout)},
      {"protocol", Str(&f->protocol)},
      {"method", Str(&f->method)},
      {"log",
       [f](const YNode* n, const std::string& p) {
         return DecSection(n, p, {{"level", Str(&f->log.level)}, {"format", Str(&f->log.format)}});
       }},
      {"identity",
       [f](const YNode* n, const std::string& p) {
         FileIdentity& i = f->identity;
         return DecSection(n, p,
                           {{"preserve_case", Bool(&i.preserve_case)},
                            {"prefix", Str(&i.prefix)},
                            {"max_len", Int(&i.max_len)},
                            {"username", Str(&i.username)}});
       }},
      {"transport",
       [&t](const YNode* n, const std::string& p) {
         return DecSection(n, p,
                           {{"kind", Str(&t.kind)},
                            {"host", Str(&t.host)},
                            {"port", Int(&t.port)},
                            {"user", Str(&t.user)},
                            {"key_path", Str(&t.key_path)},
                            {"known_hosts_path", Str(&t.known_hosts_path)},
                            {"known_hosts_data", Str(&t.known_hosts_data)},
                            {"host_key", Str(&t.host_key)},
                            {"insecure_ignore_host_key", Bool(&t.insecure_ignore_host_key)},
                            {"sudo", Bool(&t.sudo)},
                            {"engine", Str(&t.engine)},
                            {"database", Str(&t.database)},
                            {"tls_mode", Str(&t.tls_mode)},
                            {"ca_cert_path", Str(&t.ca_cert_path)},
                            {"ca_cert", Str(&t.ca_cert)},
                            {"use_https", OptBool(&t.use_https)},
                            {"winrm_auth", Str(&t.winrm_auth)},
                            {"api_server", Str(&t.api_server)},
                            {"base_dn", Str(&t.base_dn)},
                            {"oracle_connect_type", Str(&t.oracle_connect_type)},
                            {"oracle_odbc_driver", Str(&t.oracle_odbc_driver)},
                            {"insecure_skip_verify", Bool(&t.insecure_skip_verify)}});
       }},
      {"ovrane",
       [&o](const YNode* n, const std::string& p) {
         return DecSection(n, p,
                           {{"url", Str(&o.url)},
                            {"public_url", Str(&o.public_url)},
                            {"native_port", Int(&o.native_port)},
                            {"insecure_skip_verify", Bool(&o.insecure_skip_verify)},
                            {"ca_cert_path", Str(&o.ca_cert_path)},
                            {"ca_cert", Str(&o.ca_cert)},
                            {"username", Str(&o.username)},
                            {"role", Str(&o.role)},
                            {"session_duration", Str(&o.session_duration)},
                            {"record_session", OptBool(&o.record_session)}});
       }},
  };
  if (!root) return nullptr;
  if (!IsNull(root) && root->kind != YNode::Kind::kMap) {
    return TypeError(root, "the document", "a mapping");
  }
  return DecSection(root, "", fields);
}

// Only params and transport.kind, from the expanded tree.
base::Error DecodeEarly(const YNode* root, std::shared_ptr<const FileParams>* params,
                        std::string* kind) {
  if (!root || IsNull(root)) return nullptr;
  if (root->kind != YNode::Kind::kMap) return TypeError(root, "the document", "a mapping");
  return DecSection(root, "",
                    {{"params", [params](const YNode* n,
                                         const std::string& p) { return DecParams(n, p, params); }},
                     {"transport", [kind](const YNode* n, const std::string& p) {
                        return DecSection(n, p, {{"kind", Str(kind)}});
                      }}});
}

struct OverrideRow {
  std::string_view key;
  std::vector<std::string_view> params;
};

const std::vector<OverrideRow>& OverrideTable() {
  static const auto* t = new std::vector<OverrideRow>{
      {"mode", {"mode"}},
      {"format", {"format"}},
      {"timeout", {"timeout"}},
      {"protocol", {"protocol"}},
      {"method", {"method"}},
      {"log.level", {"log_level"}},
      {"log.format", {"log_format"}},
      {"identity.username", {"username"}},
      {"identity.preserve_case", {"username_preserve_case"}},
      {"identity.prefix", {"username_prefix"}},
      {"identity.max_len", {"username_max_len"}},
      {"transport.kind", {"transport"}},
      {"transport.host", {"host", "target_host"}},
      {"transport.user", {"db_user", "transport_user"}},
      {"transport.key_path", {"transport_key_path"}},
      {"transport.known_hosts_path", {"known_hosts_path", "known_hosts", "known_hosts_data"}},
      {"transport.known_hosts_data", {"known_hosts_data"}},
      {"transport.host_key", {"target_ssh_host_key"}},
      {"transport.insecure_ignore_host_key", {"insecure_ignore_host_key"}},
      {"transport.sudo", {"transport_sudo"}},
      {"transport.engine", {"engine", "db_engine"}},
      {"transport.database", {"database", "target_database", "admin_database"}},
      {"transport.tls_mode", {"tls_mode", "db_tls_mode"}},
      {"transport.ca_cert_path",
       {"transport_ca_cert_path", "db_ca_cert_path", "kube_ca_cert_path", "winrm_ca_cert_path",
        "transport_ca_cert", "db_ca_cert", "kube_ca_cert", "winrm_ca_cert"}},
      {"transport.ca_cert", {"transport_ca_cert", "db_ca_cert", "kube_ca_cert", "winrm_ca_cert"}},
      {"transport.use_https", {"winrm_https"}},
      {"transport.winrm_auth", {"winrm_auth"}},
      {"transport.api_server", {"kube_api_server"}},
      {"transport.base_dn", {"base_dn", "directory_base_dn"}},
      {"transport.oracle_connect_type", {"oracle_connect_type"}},
      {"transport.oracle_odbc_driver", {"oracle_odbc_driver"}},
      {"transport.insecure_skip_verify",
       {"insecure_skip_verify", "kube_insecure_skip_verify", "winrm_insecure_skip_verify"}},
      {"ovrane.url", {"ovrane_broker_api_url"}},
      {"ovrane.public_url", {"ovrane_url"}},
      {"ovrane.native_port", {"ovrane_native_port"}},
      {"ovrane.insecure_skip_verify", {"ovrane_insecure_skip_verify"}},
      {"ovrane.ca_cert_path", {"ovrane_ca_cert_path", "ovrane_ca_cert"}},
      {"ovrane.ca_cert", {"ovrane_ca_cert"}},
      {"ovrane.username", {"ovrane_username"}},
      {"ovrane.role", {"ovrane_role"}},
      {"ovrane.session_duration", {"session_duration"}},
      {"ovrane.record_session", {"ovrane_record_session"}},
  };
  return *t;
}

}  // namespace

bool FileValueOverridden(std::string_view key, const Params& p, std::string_view file_kind) {
  if (key == "transport.port") {
    if (!p.Lookup("target_port").Found) return false;
    if (p.Lookup("transport_port").Found) return true;
    LookupResult k = p.Lookup("transport");
    std::string kind = base::ToLower(k.Found ? std::string_view(k.Value) : file_kind);
    return kind != "winrm" && !secretref::IsRef(kind);
  }
  for (const OverrideRow& row : OverrideTable()) {
    if (row.key != key) continue;
    for (std::string_view name : row.params) {
      if (p.Lookup(name).Found) return true;
    }
    return false;
  }
  return false;
}

base::Error DecodeFile(const base::Context& ctx, std::string_view yaml, const Env& env,
                       const secretref::Registry* registry, FileConfig* out) {
  Arena arena;
  auto parsed = ParseYAML(ctx, yaml, &arena);
  if (!parsed) return parsed.error();
  *out = FileConfig{};
  const YNode* root = *parsed;
  if (!root) return nullptr;

  // Params and the transport kind come first: they decide which keys a
  // parameter overrides.
  Walker expand;
  expand.arena = &arena;
  expand.ctx = &ctx;
  auto expanded = expand.Walk(root, "");
  if (!expanded) return expanded.error();
  std::shared_ptr<const FileParams> params;
  std::string kind;
  if (base::Error e = DecodeEarly(*expanded, &params, &kind)) return e;

  Params p = NewParams(env, params);
  Walker resolve;
  resolve.arena = &arena;
  resolve.resolving = true;
  resolve.ctx = &ctx;
  resolve.registry = registry;
  resolve.params = &p;
  resolve.file_kind = kind;
  auto walked = resolve.Walk(root, "");
  if (!walked) return walked.error();
  if (base::Error e = ctx.Err()) return e;

  FileConfig rec;
  if (base::Error e = DecodeRecord(*walked, &rec)) return e;
  rec.params = std::move(params);
  *out = std::move(rec);
  return nullptr;
}

}  // namespace kpz::config
