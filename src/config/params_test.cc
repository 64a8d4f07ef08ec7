/*
 * Checks the order in which parameter sources win, the strict conversions, the handling of secret
 * references and the folding of flags into the environment. The tests build a Params from a small
 * Env, some from a table of cases, and compare error texts as well as values, so a change of
 * wording in params.cc shows up here. Tests that read secret files use a scratch directory that is
 * removed when the test ends.
 */
#include "config/params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "base/text.h"
#include "config/flags.h"
#include "kpzerr/kpzerr.h"

namespace kpz::config {
namespace {

using namespace std::chrono_literals;

std::string CodeOf(const base::Error& e) {
  auto r = kpzerr::Of(e);
  return r ? r->Code : "";
}

TEST(Params, EnvNameAndCandidates) {
  EXPECT_EQ(EnvName(" transport_user "), "KPZ_TRANSPORT_USER");
  EXPECT_EQ(Candidates("db_user"), (std::vector<std::string>{"KPZ_DB_USER"}));
  // The leading space and upper case matter: the host name is found only if the name is trimmed
  // and lowered before the comparison.
  EXPECT_EQ(
      Candidates(" OVRANE_URL"),
      (std::vector<std::string>{"KPZ_OVRANE_URL", "OVRANE_SERVER_TELEMETRY_REVIEW_BASE_URL"}));
}

TEST(Params, Lookup) {
  // Db_name is neither all lower nor all upper case, so a lookup of db_name misses it, while
  // DB_HOST is found through the upper-case try.
  FileParams file = {{"db_user", "file-user"},
                     {"DB_HOST", "file-host"},
                     {"Db_name", "mixed"},
                     {"empty", ""},
                     {"ovrane_url", "file-url"}};
  struct Case {
    Env env;
    std::string name, value, source;
    bool found;
  };
  // The cases cover an empty variable falling through to the file, the KPZ_ name winning over the
  // host name when both are set, and a host variable winning over the file.
  const Case cases[] = {
      {{{"KPZ_DB_USER", ""}}, "db_user", "file-user", "file:db_user", true},
      {{{"KPZ_DB_USER", "env-user"}}, "db_user", "env-user", "KPZ_DB_USER", true},
      {{}, "db_host", "file-host", "file:DB_HOST", true},
      {{}, "db_name", "", "", false},
      {{}, "empty", "", "", false},
      {{{"KPZ_OVRANE_URL", "a"}, {"OVRANE_SERVER_TELEMETRY_REVIEW_BASE_URL", "b"}},
       "ovrane_url",
       "a",
       "KPZ_OVRANE_URL",
       true},
      {{{"OVRANE_SERVER_TELEMETRY_REVIEW_BASE_URL", "b"}},
       "ovrane_url",
       "b",
       "OVRANE_SERVER_TELEMETRY_REVIEW_BASE_URL",
       true},
      {{{"KPZ_OVRANE_URL", ""}}, "ovrane_url", "file-url", "file:ovrane_url", true},
  };
  for (const auto& c : cases) {
    Params p = NewParams(c.env, &file);
    LookupResult r = p.Lookup(c.name);
    EXPECT_EQ(r.Found, c.found) << c.name;
    EXPECT_EQ(r.Value, c.value) << c.name;
    EXPECT_EQ(r.Source, c.source) << c.name;
  }
  Params none = NewParams({});
  EXPECT_FALSE(none.Lookup("x").Found);
  EXPECT_EQ(none.String("x", "def"), "def");
  auto req = none.Require("ovrane_url");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Text(),
            "required parameter \"ovrane_url\" is not set (looked for KPZ_OVRANE_URL, "
            "OVRANE_SERVER_TELEMETRY_REVIEW_BASE_URL)");
  Params defaulted;  // a default-constructed Params reads as empty
  EXPECT_FALSE(defaulted.Lookup("x").Found);
  EXPECT_TRUE(defaulted.Keys().empty());
}

TEST(Params, Bool) {
  struct Case {
    std::string value;
    bool want;
    bool err;
  };
  // Each case is read with the default true, so want is true for the malformed 2 and maybe because
  // the default comes back with the error, and false only when a false word was recognised.
  const Case cases[] = {
      {" YeS ", true, false}, {"1", true, false},  {"t", true, false},  {"on", true, false},
      {"TRUE", true, false},  {"y", true, false},  {"0", false, false}, {"off", false, false},
      {"No", false, false},   {"f", false, false}, {"2", true, true},   {"maybe", true, true},
  };
  for (const auto& c : cases) {
    Params p = NewParams({{"KPZ_FLAG", c.value}});
    auto [v, err] = p.Bool("flag", true);
    EXPECT_EQ(v, c.want) << c.value;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.value;
    if (err) {
      EXPECT_EQ(CodeOf(err), "KPZ-CFG-0002");
      EXPECT_EQ(kpzerr::Of(err)->Message,
                "parameter KPZ_FLAG must be a boolean (1/0, true/false, yes/no, on/off), got " +
                    base::Quote(c.value));
    }
  }
  auto [v, err] = NewParams({}).Bool("flag", true);
  EXPECT_TRUE(v);
  EXPECT_FALSE(err);
}

TEST(Params, IntAndDuration) {
  // KPZ_BIG is one above the int64_t maximum, and KPZ_D5 is one second above the 9223372036 that
  // ParseDurationParam accepts. The 5 m in KPZ_D6 is neither an integer nor a duration, because of
  // the space inside.
  Params p = NewParams({{"KPZ_N", " -42 "},
                        {"KPZ_BIG", "9223372036854775808"},
                        {"KPZ_D1", "90"},
                        {"KPZ_D2", "1m30s"},
                        {"KPZ_D3", " -5 "},
                        {"KPZ_D4", "1.5h"},
                        {"KPZ_D5", "9223372037"},
                        {"KPZ_D6", "5 m"},
                        {"KPZ_D7", "300ms"}});
  EXPECT_EQ(p.Int("n", 0).first, -42);
  auto [big, big_err] = p.Int("big", 7);
  EXPECT_EQ(big, 7);
  EXPECT_EQ(kpzerr::Of(big_err)->Message,
            "parameter KPZ_BIG must be an integer, got \"9223372036854775808\"");
  struct Case {
    std::string name;
    base::Duration want;
    bool err;
  };
  // The default of 25s marks the rows that failed or were unset; the bare 90 and 1m30s must come
  // out equal.
  const Case cases[] = {
      {"d1", 90s, false}, {"d2", 90s, false}, {"d3", -5s, false},   {"d4", 90min, false},
      {"d5", 25s, true},  {"d6", 25s, true},  {"d7", 300ms, false}, {"unset", 25s, false},
  };
  for (const auto& c : cases) {
    auto [d, err] = p.Duration(c.name, 25s);
    EXPECT_EQ(d, c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.name;
  }
  auto [d, err] = p.Duration("d6", 1s);
  EXPECT_EQ(kpzerr::Of(err)->Message,
            "parameter KPZ_D6 must be a duration (e.g. 25s) or a number of seconds, got \"5 m\"");
}

TEST(Params, List) {
  Params p = NewParams({{"KPZ_L", "a, b,,c\td"}, {"KPZ_E", " , ,"}});
  EXPECT_EQ(p.List("l"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(p.List("e").empty());
  EXPECT_TRUE(p.List("unset").empty());
}

TEST(Params, Keys) {
  // KPZ_A is listed despite its empty value, since Keys looks at names only. kpz_lower is left out
  // because the prefix match is case-sensitive, and HOME because it is neither a KPZ_ name nor a
  // host variable.
  Params p = NewParams({{"KPZ_B", "1"},
                        {"KPZ_A", ""},
                        {"OVRANE_TLS_INSECURE", "1"},
                        {"OVRANE_BROKER_API_URL", "u"},
                        {"HOME", "/root"},
                        {"kpz_lower", "x"}});
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"KPZ_A", "KPZ_B", "OVRANE_BROKER_API_URL",
                                                "OVRANE_TLS_INSECURE"}));
}

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kpz-params-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    // Binary mode keeps line breaks byte for byte, and the temporary stream closes with this
    // statement, so the file is complete on return.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Params, Secret) {
  Scratch s;
  s.Write("key", "KEYDATA\r\n\n");
  secretref::Registry reg = secretref::NewRegistry();
  base::Context ctx = base::Context::Background();

  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // AbsPath joins relative names to the working directory, so the test moves into the scratch
  // directory and goes back at the end. The old directory must be read before this.
  ASSERT_EQ(chdir(s.dir().c_str()), 0);

  struct Case {
    Env env;
    const secretref::Registry* reg;
    std::string want;
    std::string err;  // expected error text, or empty
  };
  const Case cases[] = {
      {{}, &reg, "", ""},
      {{{"KPZ_TRANSPORT_KEY_FILE", " ./sub/../key "}}, &reg, "KEYDATA", ""},
      {{{"KPZ_TRANSPORT_KEY", "inline"}, {"KPZ_TRANSPORT_KEY_FILE", "key"}}, &reg, "inline", ""},
      {{{"KPZ_TRANSPORT_KEY", "literal://abc"}}, &reg, "abc", ""},
      {{{"KPZ_TRANSPORT_KEY", "inline"}}, nullptr, "inline", ""},
      {{{"KPZ_TRANSPORT_KEY", "literal://abc"}},
       nullptr,
       "",
       "parameter transport_key is a secret reference but no resolver is configured"},
      {{{"KPZ_TRANSPORT_KEY", "vault://x"}},
       &reg,
       "",
       "resolving transport_key from vault://x: KPZ-CFG-0006: this build cannot resolve vault:// "
       "references"},
      {{{"KPZ_TRANSPORT_KEY", "literal://"}}, &reg, "literal://", ""},
      {{{"KPZ_TRANSPORT_KEY", "bogus://x"}},
       &reg,
       "",
       "resolving transport_key from [literal value]: KPZ-CFG-0006: unknown secret reference "
       "scheme \"bogus\""},
      {{{"KPZ_TRANSPORT_KEY_FILE", "missing"}},
       &reg,
       "",
       "resolving transport_key from file:/" + s.dir() + "/missing: KPZ-TGT-0006: no secret file"},
  };
  for (const auto& c : cases) {
    auto r = NewParams(c.env).Secret(ctx, "transport_key", c.reg);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
    }
  }
  // A missing file keeps its record reachable for classification.
  auto r = NewParams({{"KPZ_TRANSPORT_KEY_FILE", "missing"}}).Secret(ctx, "transport_key", &reg);
  EXPECT_EQ(kpzerr::Classify(r.error())->Code, "KPZ-TGT-0006");
  ASSERT_EQ(chdir(old), 0);
}

TEST(Params, ResolveReferences) {
  Scratch s;
  std::string secret = s.Write("pw", "file-secret\n");
  secretref::Registry reg = secretref::NewRegistry();
  base::Context ctx = base::Context::Background();
  // The two vault references must never be resolved: hidden is overridden by the plain KPZ_HIDDEN,
  // and CONFIG lowers to config, which is skipped. Trying either one would fail the whole call.
  FileParams file = {{"db_password", "file://" + secret},
                     {"hidden", "vault://never"},
                     {"CONFIG", "vault://skipped"}};
  Env env = {{"KPZ_HIDDEN", "plain"},
             {"KPZ_API_TOKEN", "literal://tok123"},
             {"KPZ_PORT", "literal://5432"}};
  auto p = NewParams(env, &file).ResolveReferences(ctx, &reg);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Lookup("db_password").Value, "file-secret");
  EXPECT_EQ(p->Lookup("db_password").Source, "file:db_password");
  EXPECT_EQ(p->Lookup("hidden").Value, "plain");
  EXPECT_EQ(p->Lookup("api_token").Value, "tok123");
  EXPECT_EQ(p->Int("port", 0).first, 5432);
  // LookupRaw still gives the reference after resolution; the error messages and the check for
  // cloud stores depend on that.
  EXPECT_EQ(p->LookupRaw("api_token").Value, "literal://tok123");
  auto sens = p->SensitiveResolvedValues();
  std::sort(sens.begin(), sens.end());
  // 5432 was resolved too, but port is not a sensitive name and literal is not a cloud store, so
  // it is not in the list.
  EXPECT_EQ(sens, (std::vector<std::string>{"file-secret", "tok123"}));

  // The first failing name in byte order is reported, and no other.
  Env bad = {{"KPZ_ZED", "vault://z"}, {"KPZ_ALPHA", "env://KPZ_TEST_SURELY_UNSET_VAR"}};
  auto e = NewParams(bad).ResolveReferences(ctx, &reg);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().find("KPZ_ZED"), std::string::npos);
  EXPECT_TRUE(e.error().Text().starts_with(
      "resolving KPZ_ALPHA from env://KPZ_TEST_SURELY_UNSET_VAR: KPZ-TGT-0006: environment "
      "variable KPZ_TEST_SURELY_UNSET_VAR is not set"))
      << e.error().Text();
  EXPECT_EQ(kpzerr::ExitCodeFor(e.error()), 3);

  auto none = NewParams({{"KPZ_X", "literal://a"}}).ResolveReferences(ctx, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(kpzerr::Of(none.error())->Message,
            "parameter KPZ_X is a reference but no resolver is configured");

  // A malformed reference fails in Parse, so the message names the source without a from part.
  auto parse = NewParams({{"KPZ_X", "vault://"}}).ResolveReferences(ctx, &reg);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(
      parse.error().Text().starts_with("resolving KPZ_X: KPZ-CFG-0006: \"vault://\" names"));
}

TEST(Params, ConversionOfResolvedValueShowsReference) {
  secretref::Registry reg = secretref::NewRegistry();
  auto p = NewParams({{"KPZ_FLAG", "literal://hunter2"}, {"KPZ_PORT", "literal://x1"}})
               .ResolveReferences(base::Context::Background(), &reg);
  ASSERT_TRUE(p);
  // Neither resolved text converts, so the errors must quote the reference as SafeString gives it
  // and not what it resolved to.
  auto [b, berr] = p->Bool("flag", false);
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Text().find("hunter2"), std::string::npos) << berr.Text();
  EXPECT_NE(berr.Text().find("got \"literal://[redacted]\""), std::string::npos);
  auto [i, ierr] = p->Int("port", 0);
  EXPECT_EQ(ierr.Text().find("x1"), std::string::npos);
}

TEST(Params, Reader) {
  Reader r = NewParams({{"KPZ_A", "x"}, {"KPZ_B", "y"}, {"KPZ_C", "3"}}).Reader();
  EXPECT_FALSE(r.Err());
  // The value of c converts, those of a and b do not. Each failure returns its default and is
  // added, so Err joins them in call order: the boolean first, then the integer.
  EXPECT_EQ(r.Int("c", 0), 3);
  EXPECT_TRUE(r.Bool("a", true));
  EXPECT_EQ(r.Int("b", 9), 9);
  EXPECT_EQ(r.String("a", ""), "x");
  base::Error err = r.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      "KPZ-CFG-0002: parameter KPZ_A must be a boolean (1/0, true/false, yes/no, on/off), got "
      "\"x\" — booleans are strict: an unrecognised value is a mistake, not a false\n"
      "KPZ-CFG-0002: parameter KPZ_B must be an integer, got \"y\" — set a whole number");
}

TEST(Flags, ParameterEnv) {
  Flags f;
  // A References key is a flag name with underscores; EnvName makes KPZ_TRANSPORT_USER of it, and
  // the reference text is carried over unresolved.
  f.References["transport_user"] = "env://U";
  f.Protocol = "ssh";
  // Set but empty, so it must replace from-env; an unset flag would leave the variable as it was.
  f.Username = "";
  f.TransportKind = "SSH";
  f.TransportKey = "/k";
  f.ConfigFile = "/c.yml";
  f.TargetPort = 2222;
  // A false flag is still a set flag and must appear as text, which tells it from an absent one.
  f.InsecureHost = false;
  f.TransportSudo = true;
  f.Timeout = 90s;
  Env in = {{"KPZ_USERNAME", "from-env"}, {"OTHER", "1"}};
  Env out = f.ParameterEnv(in);
  EXPECT_EQ(in.size(), 2u);
  Env want = {{"OTHER", "1"},
              {"KPZ_USERNAME", ""},
              {"KPZ_TRANSPORT_USER", "env://U"},
              {"KPZ_PROTOCOL", "ssh"},
              {"KPZ_TRANSPORT", "SSH"},
              {"KPZ_TRANSPORT_KEY_PATH", "/k"},
              {"KPZ_CONFIG", "/c.yml"},
              {"KPZ_TARGET_PORT", "2222"},
              {"KPZ_INSECURE_IGNORE_HOST_KEY", "false"},
              {"KPZ_TRANSPORT_SUDO", "true"},
              {"KPZ_TIMEOUT", "1m30s"}};
  EXPECT_EQ(out, want);
  EXPECT_EQ(NewParams(out).Duration("timeout", 0s).first, 90s);
}

}  // namespace
}  // namespace kpz::config
