#include "secretref/secretref.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/io.h"
#include "base/text.h"
#include "kpzerr/kpzerr.h"

namespace kpz::secretref {
namespace {

std::string CodeOf(const base::Error& e) {
  auto r = kpzerr::Of(e);
  return r ? r->Code : "";
}

TEST(SecretRef, IsRefAndLooksLikeRef) {
  struct Case {
    std::string text;
    bool is_ref, looks;
  };
  const Case cases[] = {
      {"aws-sm://prod/db", true, true}, {"literal://", true, false},
      {"Vault://x", false, true},       {"https://example.com", false, true},
      {"plain", false, false},          {"://x", false, false},
      {"a b://x", false, false},        {"x+y.z-1://a", false, true},
      {"env://A://B", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRef(c.text), c.is_ref) << c.text;
    EXPECT_EQ(LooksLikeRef(c.text), c.looks) << c.text;
  }
}

TEST(SecretRef, ParseGood) {
  struct Case {
    std::string text, scheme, path, key, version;
    size_t nparams;
  };
  const Case cases[] = {
      {"aws-sm://prod/db/", "aws-sm", "prod/db", "", "", 0},
      {"aws-sm://prod/db//", "aws-sm", "prod/db/", "", "", 0},
      {"aws-sm://prod/db?key=password&version=2&region=eu-west-1", "aws-sm", "prod/db", "password",
       "2", 3},
      {"aws-sm://prod/db?key=a&key=b", "aws-sm", "prod/db", "a", "", 1},
      {"vault://kv/x?", "vault", "kv/x", "", "", 0},
      {"vault://kv/x?key=a+b%21", "vault", "kv/x", "a b!", "", 1},
      {"file://tmp/a/?key=k", "file", "tmp/a", "k", "", 1},
      {"literal://a?b=c/", "literal", "a?b=c/", "", "", 0},
      {"literal://x://y?key=z", "literal", "x://y?key=z", "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->Scheme, c.scheme) << c.text;
    EXPECT_EQ(r->Path, c.path) << c.text;
    EXPECT_EQ(r->Key, c.key) << c.text;
    EXPECT_EQ(r->Version, c.version) << c.text;
    EXPECT_EQ(r->Params.size(), c.nparams) << c.text;
    EXPECT_EQ(r->Raw, c.text);
  }
  auto r = Parse("aws-sm://prod/db?key=a&key=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Params.at("key"), (std::vector<std::string>{"a", "b"}));
}

TEST(SecretRef, ParseErrors) {
  struct Case {
    std::string text, text_has;
  };
  const Case cases[] = {
      {"plain", "\"plain\" is not a secret reference"},
      {"Vault://x", "unknown secret reference scheme \"Vault\""},
      {"https://x", "unknown secret reference scheme \"https\""},
      {"literal://", "literal:// reference is empty"},
      {"vault://x?a=1;b=2",
       "the options on \"vault://x?a=1;b=2\" are not valid: invalid semicolon"},
      {"vault://x?key=%zz", "not valid: invalid URL escape \"%zz\""},
      {"vault://x?key=%4", "invalid URL escape \"%4\""},
      {"vault://", "\"vault://\" names no secret"},
      {"vault:///", "names no secret"},
      {"vault://?key=a", "names no secret"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(CodeOf(r.error()), "KPZ-CFG-0006") << c.text;
    EXPECT_NE(r.error().Text().find(c.text_has), std::string::npos) << r.error().Text();
  }
  auto r = Parse("x");
  EXPECT_NE(kpzerr::Of(r.error())->Remediation.find(
                "aws-sm, vault, azure-kv, gcp-sm, file, env, literal"),
            std::string::npos);
}

TEST(SecretRef, SafeString) {
  EXPECT_EQ(SafeString("literal://hunter2"), "literal://[redacted]");
  EXPECT_EQ(SafeString("vault://kv/x?key=a"), "vault://kv/x?key=a");
  EXPECT_EQ(SafeString("hunter2"), "[literal value]");
  EXPECT_EQ(SafeString("https://x"), "[literal value]");
}

TEST(SecretRef, JSONScalar) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"\"a\\\"b\\u00e9\"", "a\"b\xC3\xA9"},
      {" 5432 ", "5432"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.50", "1.50"},
      {"true", "true"},
      {"null", "null"},
      {"{\"a\": [1, 2]}", "{\"a\": [1, 2]}"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONScalar(c.raw), c.want) << c.raw;
}

TEST(SecretRef, SplitJSONObject) {
  auto f = SplitJSONObject(" {\"a\": 1e3, \"b\": {\"x\" : [true,null]}, \"a\": -0.5} ");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0], (std::pair<std::string, std::string>{"a", "-0.5"}));
  EXPECT_EQ((*f)[1].second, "{\"x\" : [true,null]}");
  auto n = SplitJSONObject("null");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->empty());
  for (std::string bad : {"", "[1]", "\"s\"", "5", "true", "{", "{\"a\":}", "{\"a\":1,}",
                          "{\"a\":01}", "{\"a\":1} x", "{'a':1}", "{\"a\":\"\x01\"}"}) {
    auto r = SplitJSONObject(bad);
    EXPECT_FALSE(r) << bad;
  }
  std::string deep(5000, '[');
  EXPECT_FALSE(SplitJSONObject("{\"a\":" + deep + "}"));
}

TEST(SecretRef, SelectField) {
  Ref none;
  none.Path = "p";
  auto one = SelectField({{"only", "\"v\""}}, none, "file");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "v");
  auto empty = SelectField({}, none, "file");
  ASSERT_FALSE(empty);
  EXPECT_EQ(CodeOf(empty.error()), "KPZ-CFG-0006");
  EXPECT_EQ(kpzerr::Of(empty.error())->Message,
            "the file secret p holds several fields and the reference names none");
  EXPECT_EQ(kpzerr::Of(empty.error())->Remediation,
            "add ?key=<field> to the reference; available fields: ");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kpz-secretref-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SecretRef, RegistryResolve) {
  TempDir dir;
  std::string plain = dir.Write("plain", "s3cret \r\n\r\n");
  std::string inner = dir.Write("inner", "a\nb\n");
  std::string json =
      dir.Write("db.json", "{\"user\":\"admin\",\"password\":\"p\\\"w\",\"port\":5432}\n");
  std::string unreadable = dir.Write("noread", "x");
  chmod(unreadable.c_str(), 0);
  bool root = geteuid() == 0;

  Registry reg;
  reg.Register(NewFileResolver());
  reg.Register(NewEnvResolver([](const std::string& n) -> std::optional<std::string> {
    if (n == "EMPTY") return "";
    if (n == "J") return "{\"k\":\"v\"}";
    if (n == "DB_PASSWORD") return "pw";
    return std::nullopt;
  }));
  reg.Register(NewLiteralResolver());
  base::Context ctx = base::Context::Background();

  struct Good {
    std::string text, want;
  };
  const Good good[] = {
      {"no reference here", "no reference here"},
      {"literal://", "literal://"},
      {"literal://a?b=c/", "a?b=c/"},
      {"file://" + plain, "s3cret "},
      {"file:/" + plain, "s3cret "},  // "file:/" + "/tmp..." is file://tmp/...
      {"file://" + inner, "a\nb"},
      {"file://" + json, "{\"user\":\"admin\",\"password\":\"p\\\"w\",\"port\":5432}"},
      {"file://" + json + "?key=password", "p\"w"},
      {"file://" + json + "?key=port", "5432"},
      {"env://EMPTY", ""},
      {"env:///DB_PASSWORD", "pw"},
      {"env://J?key=k", "v"},
  };
  for (const auto& c : good) {
    auto r = reg.Resolve(ctx, c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }

  struct Bad {
    std::string text, code, category, text_has;
  };
  std::vector<Bad> bad = {
      {"Vault://x", "KPZ-CFG-0006", "config", "unknown secret reference scheme \"Vault\""},
      {"https://example.com", "KPZ-CFG-0006", "config", "unknown secret reference scheme"},
      {"aws-sm://prod/db", "KPZ-CFG-0006", "config",
       "this build cannot resolve aws-sm:// references — available in this build: file, env, "
       "literal"},
      {"gcp-sm://p/s", "KPZ-CFG-0006", "config", "cannot resolve gcp-sm://"},
      {"file://" + dir.path() + "/missing", "KPZ-TGT-0006", "target",
       "no secret file at " + dir.path() + "/missing: open " + dir.path() +
           "/missing: no such file or directory"},
      {"file://" + dir.path(), "KPZ-AUT-0003", "auth", "cannot read the secret file"},
      {"env://UNSET", "KPZ-TGT-0006", "config", "environment variable UNSET is not set"},
      {"file://" + plain + "?key=x", "KPZ-CFG-0006", "config",
       "the file secret " + plain +
           " is not a JSON document, but the reference asks for the field \"x\""},
      {"file://" + json + "?key=nope", "KPZ-TGT-0006", "config", "has no field \"nope\""},
      {"file://" + json, "", "", ""},  // placeholder replaced below
  };
  bad.pop_back();
  if (!root) bad.push_back({"file://" + unreadable, "KPZ-AUT-0003", "auth", "permission denied"});
  for (const auto& c : bad) {
    auto r = reg.Resolve(ctx, c.text);
    ASSERT_FALSE(r) << c.text;
    auto rec = kpzerr::Of(r.error());
    ASSERT_TRUE(rec) << r.error().Text();
    EXPECT_EQ(rec->Code, c.code) << c.text;
    EXPECT_EQ(rec->Category, c.category) << c.text;
    EXPECT_NE(r.error().Text().find(c.text_has), std::string::npos) << r.error().Text();
  }
  // The missing field lists the fields present, in some order.
  auto r = reg.Resolve(ctx, "file://" + json + "?key=nope");
  std::string rem = kpzerr::Of(r.error())->Remediation;
  ASSERT_TRUE(rem.starts_with("available fields: "));
  auto names = base::Split(rem.substr(18), ", ");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"user", "password", "port"}));
  // The whole JSON value is never quoted in an error.
  for (const auto& c : bad) {
    auto e = reg.Resolve(ctx, c.text);
    EXPECT_EQ(e.error().Text().find("p\\\"w"), std::string::npos);
  }
}

TEST(SecretRef, RegistrySchemesAndReplace) {
  class Fake : public Resolver {
   public:
    explicit Fake(std::string s, std::string v) : s_(std::move(s)), v_(std::move(v)) {}
    base::Result<std::string> Resolve(const base::Context&, const Ref& ref) const override {
      return v_ + ":" + ref.Path;
    }
    std::string Scheme() const override { return s_; }

   private:
    std::string s_, v_;
  };
  Registry reg = NewRegistry();
  EXPECT_EQ(reg.Schemes(), (std::vector<std::string>{"file", "env", "literal"}));
  reg.Register(std::make_shared<Fake>("vault", "a"));
  reg.Register(std::make_shared<Fake>("aws-sm", "b"));
  reg.Register(std::make_shared<Fake>("vault", "c"));
  EXPECT_EQ(reg.Schemes(), (std::vector<std::string>{"aws-sm", "vault", "file", "env", "literal"}));
  auto r = reg.Resolve(base::Context::Background(), "vault://kv/x/");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "c:kv/x");
}

}  // namespace
}  // namespace kpz::secretref
