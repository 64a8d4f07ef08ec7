// Reading the YAML configuration file. libfyaml parses the text with its
// diagnostics collected (its printed form echoes source lines, which may
// hold secrets); the document is copied into a small tree of our own in
// which aliases stay visible, walked to resolve secret references, and
// decoded strictly. Error texts give line, column and a generic message,
// never the source text.
#include "config/file.h"

#include <libfyaml.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace kpz::config {

namespace {

// Bound on the nodes one walk may produce, so that aliases of aliases
// cannot expand without limit.
constexpr size_t kMaxNodes = 100000;
// Bound on the depth of one walk (aliases included), so the recursion
// stays well within the stack.
constexpr int kMaxDepth = 512;

struct YNode;
using YPtr = std::shared_ptr<YNode>;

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
};

YPtr NullNode(int line = 0, int col = 0) {
  auto n = std::make_shared<YNode>();
  n->line = line;
  n->col = col;
  return n;
}

bool TagIs(std::string_view tag, std::string_view name) {
  return tag == std::string("!!") + std::string(name) ||
         tag == "tag:yaml.org,2002:" + std::string(name);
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

class Converter {
 public:
  base::Result<YPtr> Convert(fy_node* fn, int line, int col) {
    auto n = std::make_shared<YNode>();
    n->line = line;
    n->col = col;
    seen_[fn] = n.get();
    size_t len = 0;
    if (const char* tag = fy_node_get_tag(fn, &len)) n->tag.assign(tag, len);
    if (fy_node_is_alias(fn)) {
      n->kind = YNode::Kind::kAlias;
      aliases_.emplace_back(n.get(), fn);
      return n;
    }
    switch (fy_node_get_type(fn)) {
      case FYNT_SCALAR: {
        n->kind = YNode::Kind::kScalar;
        const char* v = fy_node_get_scalar(fn, &len);
        if (v) n->value.assign(v, len);
        fy_node_style st = fy_node_get_style(fn);
        n->plain = st == FYNS_PLAIN || st == FYNS_ANY;
        if (fy_token* t = fy_node_get_scalar_token(fn)) {
          if (const fy_mark* m = fy_token_start_mark(t)) {
            n->line = m->line + 1;
            n->col = m->column + 1;
          }
        }
        return n;
      }
      case FYNT_MAPPING: {
        n->kind = YNode::Kind::kMap;
        void* it = nullptr;
        while (fy_node_pair* p = fy_node_mapping_iterate(fn, &it)) {
          fy_node* k = fy_node_pair_key(p);
          fy_node* v = fy_node_pair_value(p);
          YPtr kn = k ? Convert(k, line, col).value_or(nullptr) : NullNode(line, col);
          if (!kn) return base::Fail(base::NewError("invalid mapping key"));
          YPtr vn;
          if (v) {
            auto r = Convert(v, kn->line, kn->col);
            if (!r) return r;
            vn = *r;
          } else {
            vn = NullNode(kn->line, kn->col);
          }
          n->pairs.emplace_back(std::move(kn), std::move(vn));
        }
        return n;
      }
      case FYNT_SEQUENCE: {
        n->kind = YNode::Kind::kSeq;
        void* it = nullptr;
        while (fy_node* c = fy_node_sequence_iterate(fn, &it)) {
          auto r = Convert(c, line, col);
          if (!r) return r;
          n->items.push_back(*r);
        }
        return n;
      }
    }
    return n;
  }

  // Points every alias at the node of its anchor.
  base::Error LinkAliases() {
    for (auto& [node, fn] : aliases_) {
      fy_node* t = fy_node_resolve_alias(fn);
      auto it = t ? seen_.find(t) : seen_.end();
      if (it == seen_.end()) {
        return base::Errorf("yaml: line %d, column %d: unknown anchor", node->line, node->col);
      }
      node->target = it->second;
    }
    return nullptr;
  }

 private:
  std::map<fy_node*, YNode*> seen_;
  std::vector<std::pair<YNode*, fy_node*>> aliases_;
};

base::Result<YPtr> ParseYAML(std::string_view text) {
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
  fy_document* doc = fy_document_build_from_string(&cfg, text.data(), text.size());
  base::Error err;
  void* it = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
    err = base::Errorf("yaml: line %d, column %d: %s", e->line, e->column, SafeDiag(e->msg));
  }
  if (!doc) {
    fy_diag_destroy(diag);
    if (err) return base::Fail(err);
    if (OnlyCommentsOrBlank(text)) return YPtr();
    return base::Fail(base::NewError("yaml: the document cannot be parsed"));
  }
  YPtr root;
  if (fy_node* r = fy_document_root(doc)) {
    Converter conv;
    auto n = conv.Convert(r, 1, 1);
    if (!n) {
      err = n.error();
    } else if (base::Error le = conv.LinkAliases()) {
      err = le;
    } else {
      root = *n;
    }
  }
  fy_document_destroy(doc);
  fy_diag_destroy(diag);
  if (err) return base::Fail(err);
  return root;
}

// The walk: copies the tree with aliases expanded; when resolving, scalars
// that are references are resolved (or nulled when a parameter overrides
// them).
struct Walker {
  bool resolving = false;
  const base::Context* ctx = nullptr;
  const secretref::Registry* registry = nullptr;
  const Params* params = nullptr;
  std::string file_kind;
  std::set<const YNode*> active;
  size_t count = 0;

  base::Result<YPtr> Walk(const YNode* n, const std::string& path, int depth = 0) {
    if (depth > kMaxDepth) {
      return base::Fail(
          base::Errorf("yaml: nesting at %s is deeper than %d levels", path, kMaxDepth));
    }
    if (++count > kMaxNodes) {
      return base::Fail(base::Errorf("yaml: aliases expand to more than %d nodes", kMaxNodes));
    }
    if (resolving && path == "params") return NullNode(n->line, n->col);
    if (active.count(n)) return base::Fail(base::Errorf("cyclic YAML alias at %s", path));
    if (n->kind == YNode::Kind::kAlias) return Walk(n->target, path, depth + 1);
    active.insert(n);
    auto out = std::make_shared<YNode>(*n);
    base::Error err;
    switch (n->kind) {
      case YNode::Kind::kMap:
        out->pairs.clear();
        for (const auto& [k, v] : n->pairs) {
          YPtr key = k;
          if (k->kind == YNode::Kind::kAlias) key = std::make_shared<YNode>(*k->target);
          std::string child = path;
          if (!(key->kind == YNode::Kind::kScalar && key->value == "<<")) {
            std::string name = key->kind == YNode::Kind::kScalar ? key->value : "";
            child = path.empty() ? name : path + "." + name;
          }
          auto w = Walk(v.get(), child, depth + 1);
          if (!w) {
            err = w.error();
            break;
          }
          out->pairs.emplace_back(key, *w);
        }
        break;
      case YNode::Kind::kSeq:
        out->items.clear();
        for (const auto& c : n->items) {
          auto w = Walk(c.get(), path, depth + 1);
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
            out = NullNode(n->line, n->col);
          } else {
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
    return out;
  }
};

// Strict decoding of the walked tree.
using Entries = std::vector<std::pair<std::string, const YNode*>>;

base::Error TypeError(const YNode* n, const std::string& path, std::string_view want) {
  return base::Errorf("yaml: line %d, column %d: %s must be %s", n->line, n->col, path, want);
}

// The keys already in out are kept in a set, so a mapping of n keys takes
// linear time (a scan of out per key made large files quadratic).
base::Error Flatten(const YNode* n, const std::string& path, Entries* out, int depth = 0) {
  if (depth > 64) return TypeError(n, path, "a mapping without nested merges this deep");
  std::unordered_set<std::string> seen;
  for (const auto& e : *out) seen.insert(e.first);
  std::vector<const YNode*> merges;
  for (const auto& [k, v] : n->pairs) {
    if (k->kind != YNode::Kind::kScalar) continue;
    if (k->value == "<<" && k->plain) {
      merges.push_back(v.get());
      continue;
    }
    if (seen.insert(k->value).second) out->emplace_back(k->value, v.get());
  }
  for (const YNode* m : merges) {
    std::vector<const YNode*> maps;
    if (m->kind == YNode::Kind::kMap) {
      maps.push_back(m);
    } else if (m->kind == YNode::Kind::kSeq) {
      for (const auto& i : m->items) maps.push_back(i.get());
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

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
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
  for (const auto& [name, fn] : fields) {
    for (const auto& [k, v] : entries) {
      if (k == name) {
        if (base::Error e = fn(v, Join(path, k))) return e;
      }
    }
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

base::Error DecParams(const YNode* n, const std::string& path, std::optional<FileParams>* out) {
  if (IsNull(n)) return nullptr;
  if (n->kind != YNode::Kind::kMap) return TypeError(n, path, "a mapping");
  Entries entries;
  if (base::Error e = Flatten(n, path, &entries)) return e;
  FileParams m;
  for (const auto& [k, v] : entries) {
    std::string s;
    if (base::Error e = DecString(v, Join(path, k), &s)) return e;
    m[k] = s;
  }
  *out = std::move(m);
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
base::Error DecodeEarly(const YNode* root, std::optional<FileParams>* params, std::string* kind) {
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
  auto root = ParseYAML(yaml);
  if (!root) return root.error();
  *out = FileConfig{};
  if (!*root) return nullptr;

  // Params and the transport kind come first: they decide which keys a
  // parameter overrides.
  Walker expand;
  auto expanded = expand.Walk(root->get(), "");
  if (!expanded) return expanded.error();
  std::optional<FileParams> params;
  std::string kind;
  if (base::Error e = DecodeEarly(expanded->get(), &params, &kind)) return e;
  expanded->reset();

  Params p = NewParams(env, params ? &*params : nullptr);
  Walker resolve;
  resolve.resolving = true;
  resolve.ctx = &ctx;
  resolve.registry = registry;
  resolve.params = &p;
  resolve.file_kind = kind;
  auto walked = resolve.Walk(root->get(), "");
  if (!walked) return walked.error();

  FileConfig rec;
  if (base::Error e = DecodeRecord(walked->get(), &rec)) return e;
  rec.params = std::move(params);
  *out = std::move(rec);
  return nullptr;
}

}  // namespace kpz::config
