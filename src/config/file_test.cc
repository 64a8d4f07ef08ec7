/*
 * Checks DecodeFile by feeding it small YAML texts and comparing either the filled FileConfig or
 * the error text, then checks FileValueOverridden with a table of its own. The fixture holds one
 * resolver registry and one output record, and most tests go through its Decode helper, which
 * clears the record before each run. Tests that need their own context or resolver call DecodeFile
 * directly. Failures are matched by part of their text, so wording, path and position in messages
 * are part of what is pinned here.
 */
#include "config/file.h"

#include <gtest/gtest.h>

#include "kpzerr/kpzerr.h"

namespace kpz::config {
namespace {

// GoogleTest builds a new fixture for each test, so registry and output are never shared between
// tests. Within one test, out_ holds only the result of the latest decode.
class DecodeTest : public ::testing::Test {
 protected:
  DecodeTest() {
    reg_.Register(secretref::NewLiteralResolver());
    // Lookups are answered from this fixed table, not from the process environment, so results do
    // not depend on the machine. Any other name yields nullopt, which is how the tests below get a
    // reference that fails to resolve.
    reg_.Register(secretref::NewEnvResolver([](const std::string& n) -> std::optional<std::string> {
      if (n == "HOST") return "db.example";
      if (n == "PORT") return "5432";
      if (n == "YES") return "true";
      return std::nullopt;
    }));
  }
  // The env argument stands for parameters set outside the file; a key they override keeps its
  // reference unresolved. Resetting out_ keeps a value from an earlier decode in the same test
  // from satisfying a later check.
  base::Error Decode(std::string_view yaml, const Env& env = {}) {
    out_ = FileConfig{};
    return DecodeFile(base::Context::Background(), yaml, env, &reg_, &out_);
  }
  secretref::Registry reg_;
  FileConfig out_;
};

TEST_F(DecodeTest, EmptyAndCommentOnly) {
  // A document that is empty or null, such as a lone ~, counts as a file with nothing set. A
  // sequence at the root is an error instead, as the Invalid table shows.
  for (std::string_view y : {"", "\n\n", "# nothing here\n  # indented\n", "---\n", "~\n"}) {
    out_.mode = "x";
    EXPECT_FALSE(Decode(y)) << y;
    EXPECT_EQ(out_.mode, "") << y;
    EXPECT_FALSE(out_.params);
  }
}

TEST_F(DecodeTest, Fields) {
  base::Error e = Decode(R"(
mode: ovrane
timeout: 30
unknown_key: {a: 1}
log: {level: debug}
identity: {preserve_case: yes, max_len: 0x10, username: bob}
transport:
  kind: ssh
  port: 2_222
  sudo: on
  use_https: false
ovrane:
  native_port: 2200
  record_session: true
  session_duration: 2h
params:
  db_user: admin
  Num: 5
  nothing:
)");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out_.mode, "ovrane");
  // The value looks like an integer, but the field is text, so it is kept as written.
  EXPECT_EQ(out_.timeout, "30");
  EXPECT_EQ(out_.log.level, "debug");
  EXPECT_TRUE(out_.identity.preserve_case);
  // Integers may be hexadecimal, 0x10 being 16, or grouped with underscores: 2_222 becomes 2222
  // below.
  EXPECT_EQ(out_.identity.max_len, 16);
  EXPECT_EQ(out_.transport.kind, "ssh");
  EXPECT_EQ(out_.transport.port, 2222);
  EXPECT_TRUE(out_.transport.sudo);
  // The optional tells an explicit false from an absent key, which would leave it unset.
  EXPECT_EQ(out_.transport.use_https, std::optional<bool>(false));
  EXPECT_EQ(out_.ovrane.record_session, std::optional<bool>(true));
  EXPECT_EQ(out_.ovrane.session_duration, "2h");
  ASSERT_TRUE(out_.params);
  // Params keep the case of their keys and hold every value as text. A key with no value stays in
  // the map as an empty string rather than being dropped.
  EXPECT_EQ(*out_.params, (FileParams{{"db_user", "admin"}, {"Num", "5"}, {"nothing", ""}}));
}

TEST_F(DecodeTest, Invalid) {
  struct Case {
    std::string yaml, has;
  };
  // Each row pairs a text with a fragment its error must contain. For duplicates the position is
  // that of the second key's content, past any tag, quote or star: in "!!str a: 2" the a stands in
  // column 7. Quoting and tags do not make a key different, and mapping keys match whatever the
  // order of their entries.
  const Case cases[] = {
      {"transport:\n  port: \"22\"\n", "line 2, column 1"},
      {"transport:\n  port: !!str 22\n", "transport.port must be an integer"},
      {"transport:\n  port: \"22\"\n", "transport.port must be an integer"},
      {"transport:\n  port: 1.5\n", "must be an integer"},
      {"transport:\n  port: 99999999999999999999\n", "must be an integer"},
      {"transport:\n  sudo: maybe\n", "transport.sudo must be a boolean"},
      {"transport: ssh\n", "transport must be a mapping"},
      {"mode: [a]\n", "mode must be a text"},
      {"params:\n  a: {b: c}\n", "params.a must be a text"},
      {"- a\n- b\n", "the document must be a mapping"},
      {"a: 1\na: 2\n", "line 2, column 1: duplicate key"},
      {"a: 1\nb: 2\n'a': 3\n", "line 3, column 2: duplicate key"},
      {"a: 1\n!!str a: 2\n", "line 2, column 7: duplicate key"},
      {"? \n: 1\n\"\": 2\n", "line 3, column 2: duplicate key"},
      {"[a, b]: 1\n[a, \"b\"]: 2\n", "line 2, column 1: duplicate key"},
      {"{a: 1, b: 2}: x\n{b: 2, a: 1}: y\n", "line 2, column 1: duplicate key"},
      {"x: &k a\n*k : 1\n*k : 2\n", "line 3, column 2: duplicate key"},
      {"transport:\n  <<: {host: a}\n  <<: {user: u}\n", "line 3, column 3: duplicate key"},
      {"mode: a\n---\nmode: [b\n", "yaml: line 4, column 1"},
      {"password: [hunter2secret\nb: c\n", "yaml: line"},
      {"k: \"hunter2secret\n", "yaml: line 1"},
      {"a: *nowhere\n", "unknown anchor"},
      {"transport:\n  <<: 5\n", "transport must be merged from a mapping"},
  };
  for (const auto& c : cases) {
    base::Error e = Decode(c.yaml);
    ASSERT_TRUE(e) << c.yaml;
    EXPECT_NE(e.Text().find(c.has), std::string::npos) << e.Text();
    // Some rows put a marker inside broken YAML, where a parser message might quote the source. It
    // must not surface, since a config file can hold passwords.
    EXPECT_EQ(e.Text().find("hunter2"), std::string::npos) << e.Text();
    EXPECT_FALSE(kpzerr::Of(e)) << e.Text();
  }
}

// Keys that differ as the parser sees them are no duplicates.
TEST_F(DecodeTest, DistinctKeys) {
  // Scalars are compared as written, not by value, so 1 and 01 differ, as do ~ and null. An alias
  // key differs from a plain key with the same text, and from an alias of another anchor with
  // equal content. Order counts in sequence keys, and equal keys in sibling mappings never meet.
  for (std::string_view y : {"1: x\n01: y\n", "~: 1\nnull: 2\n", "true: a\nTrue: b\n",
                             "x: &k a\n*k : 1\na: 2\n", "x: &k a\ny: &j a\n? *k\n: 1\n? *j\n: 2\n",
                             "[a, b]: 1\n[b, a]: 2\n", "[]: 1\n{}: 2\n", "{a: }: 1\n{a: ~}: 2\n",
                             "a: {k: 1}\nb: {k: 2}\n"}) {
    base::Error e = Decode(y);
    EXPECT_FALSE(e) << y << ": " << e.Text();
  }
}

// A large file is read whole: the bound on alias expansion counts only what
// aliases add, never the file's own nodes.
TEST_F(DecodeTest, LargeFile) {
  // The merge makes the file use an alias, so the expansion bound is in play while the params
  // alone supply over a hundred thousand entries.
  std::string y = "shared: &s {host: h}\ntransport:\n  <<: *s\nparams:\n";
  constexpr int kEntries = 101000;
  for (int i = 0; i < kEntries; ++i) {
    y += "  key_" + std::to_string(i) + ": value_" + std::to_string(i) + "\n";
  }
  base::Error e = Decode(y);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out_.transport.host, "h");
  ASSERT_TRUE(out_.params);
  EXPECT_EQ(out_.params->size(), static_cast<size_t>(kEntries));
  // Entries count from 0, so this is the last of the 101000 and shows that reading reached the
  // end.
  EXPECT_EQ(out_.params->at("key_100999"), "value_100999");
}

// A run cancelled, or out of time, before or while the file is read stops
// with that cause.
TEST_F(DecodeTest, CancelledOrLate) {
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // A zero timeout has run out by the time decoding starts, so even this one-line file must be
  // refused.
  base::Context late = base::Context::Background().WithTimeout(base::Duration(0));
  for (const base::Context& ctx : {cancelled, late}) {
    base::Error e = DecodeFile(ctx, "mode: standard\n", {}, &reg_, &out_);
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::IsCanceled(e) || base::IsDeadlineExceeded(e)) << e.Text();
  }
}

// A run cancelled while the file's references resolve stops at the next
// one, as the parameters' resolution does.
TEST_F(DecodeTest, CancelledBetweenReferences) {
  base::Context ctx = base::Context::Background().WithCancel();
  int lookups = 0;
  secretref::Registry reg;
  // The first lookup cancels the run yet still returns a value, so the error can only come from a
  // check made after it. A count of 1 proves that the second reference was never looked up.
  reg.Register(secretref::NewEnvResolver([&](const std::string&) -> std::optional<std::string> {
    ++lookups;
    ctx.Cancel();
    return "value";
  }));
  base::Error e =
      DecodeFile(ctx, "transport:\n  host: env://A\n  user: env://B\n", {}, &reg, &out_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::IsCanceled(e)) << e.Text();
  EXPECT_EQ(lookups, 1);
}

TEST_F(DecodeTest, MergeKeys) {
  // Covers a merge from a list of aliases and one from an inline map. The key engine is set in
  // three places and user in two, which shows the precedence; database exists only in the second
  // map and still comes through.
  base::Error e = Decode(R"(
base: &base
  host: base-host
  user: base-user
  engine: base-engine
other: &other
  user: other-user
  database: other-db
  engine: other-engine
transport:
  <<: [*base, *other]
  engine: own-engine
ovrane:
  <<: {role: inline-role}
)");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out_.transport.host, "base-host");
  EXPECT_EQ(out_.transport.user, "base-user");  // the earlier map wins
  EXPECT_EQ(out_.transport.database, "other-db");
  EXPECT_EQ(out_.transport.engine, "own-engine");  // the mapping's own key wins
  EXPECT_EQ(out_.ovrane.role, "inline-role");
}

TEST_F(DecodeTest, ReferencesAndAliases) {
  base::Error e = Decode(R"(
common: &c
  host: env://HOST
  port: env://PORT
  sudo: env://YES
  user: 'literal://quoted'
transport:
  <<: *c
ovrane:
  url: env://HOST
  role: &r literal://r1
  username: *r
params:
  db_password: env://NOT_SET_ANYWHERE
)");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out_.transport.host, "db.example");
  EXPECT_EQ(out_.transport.port, 5432);  // a resolved text is typed like a plain scalar
  EXPECT_TRUE(out_.transport.sudo);
  EXPECT_EQ(out_.transport.user, "quoted");
  EXPECT_EQ(out_.ovrane.url, "db.example");
  EXPECT_EQ(out_.ovrane.username, "r1");
  ASSERT_TRUE(out_.params);
  EXPECT_EQ(out_.params->at("db_password"), "env://NOT_SET_ANYWHERE");  // left for the params step
}

TEST_F(DecodeTest, FailingReferenceNamesThePath) {
  // The key shared is no field of the record, yet references under it are resolved too, so the
  // error names shared.host and not transport.host.
  const std::string yaml = "shared: &s\n  host: env://UNSET_X\ntransport:\n  <<: *s\n";
  base::Error e = Decode(yaml);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("resolving file:shared.host from env://UNSET_X")) << e.Text();
  // The anchor's own place fails first; once it no longer holds a
  // reference, the merged place is the one reported.
  e = Decode("transport:\n  <<: &s {host: env://UNSET_X}\n");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("resolving file:transport.host from env://UNSET_X")) << e.Text();
  // A failed reference carries a coded error, unlike the syntax and type errors above, which have
  // none.
  EXPECT_EQ(kpzerr::Of(e)->Code, "KPZ-TGT-0006");
  // A parameter that overrides the key keeps the reference from being resolved.
  EXPECT_FALSE(Decode("transport:\n  host: env://UNSET_X\n", {{"KPZ_TARGET_HOST", "h"}}));
  // The skipped field stays empty; the raw reference text is not stored in it.
  EXPECT_EQ(out_.transport.host, "");
  // The file's own params count as parameters.
  EXPECT_FALSE(Decode("transport:\n  host: env://UNSET_X\nparams:\n  HOST: h\n"));
}

TEST_F(DecodeTest, Cycles) {
  base::Error e = Decode(R"(
transport:
  nested: &n
    back: *n
)");
  ASSERT_TRUE(e);
  // The path leads to the alias that closes the loop, not to the anchored node.
  EXPECT_EQ(e.Text(), "cyclic YAML alias at transport.nested.back");
  // Two aliases of one node on different branches are no cycle.
  EXPECT_FALSE(Decode("a: &x {host: h}\ntransport:\n  <<: *x\novrane:\n  <<: *x\n"));
  // Aliases of aliases expand within a bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list holds ten aliases of the one before: a expands to 10 scalars, b to 100, and h to 100
  // million, from only eight lines of text.
  for (char c = 'b'; c <= 'h'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [*" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + "]\n";
  }
  e = Decode(bomb);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("aliases expand to more than"), std::string::npos) << e.Text();
  // A long chain of aliases is refused before the recursion gets deep.
  std::string chain = "a0: &a0 [x]\n";
  // Each list holds a single alias, so nesting rather than width grows: the last one is 2000 lists
  // deep once expanded. The error must therefore be the one about depth.
  for (int i = 1; i < 2000; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
             "]\n";
  }
  e = Decode(chain);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("deeper than"), std::string::npos) << e.Text();
}

TEST(FileValueOverridden, Rules) {
  struct Case {
    std::string key;
    Env env;
    std::string file_kind;
    bool want;
  };
  // An empty value does not override, nor does a parameter for a key that is not known. For the
  // port, the transport kind decides: KPZ_TARGET_PORT counts for ssh but not for winrm, in either
  // case of letters. A kind given by KPZ_TRANSPORT beats the file's, so ssh in the file with winrm
  // there yields false. A kind that is still an unresolved reference yields false as well.
  const Case cases[] = {
      {"transport.host", {{"KPZ_HOST", "h"}}, "", true},
      {"transport.host", {{"KPZ_HOST", ""}}, "", false},
      {"transport.ca_cert_path", {{"KPZ_WINRM_CA_CERT", "x"}}, "", true},
      {"transport.port", {{"KPZ_TRANSPORT_PORT", "1"}}, "ssh", false},
      {"transport.port", {{"KPZ_TARGET_PORT", "1"}}, "ssh", true},
      {"transport.port", {{"KPZ_TARGET_PORT", "1"}}, "WinRM", false},
      {"transport.port", {{"KPZ_TARGET_PORT", "1"}, {"KPZ_TRANSPORT_PORT", "2"}}, "winrm", true},
      {"transport.port", {{"KPZ_TARGET_PORT", "1"}, {"KPZ_TRANSPORT", "winrm"}}, "ssh", false},
      {"transport.port", {{"KPZ_TARGET_PORT", "1"}}, "env://KIND", false},
      {"ovrane.url", {{"OVRANE_BROKER_API_URL", "u"}}, "", true},
      {"ovrane.public_url", {{"OVRANE_SERVER_TELEMETRY_REVIEW_BASE_URL", "u"}}, "", true},
      {"transport.nothing", {{"KPZ_NOTHING", "x"}}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileValueOverridden(c.key, NewParams(c.env), c.file_kind), c.want)
        << c.key << " " << c.file_kind;
  }
}

}  // namespace
}  // namespace kpz::config
