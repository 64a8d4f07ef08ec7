/*
 * Checks payloads by their exact text and refusals by their whole record. Basic supplies a small
 * credential that the tests adjust; the JSON and raw tests go through Standard, the refusals
 * through ForMode, and one last test goes through For with a real config. Since whole documents
 * are compared, a new key, a changed order or a lost line feed makes a test fail.
 */
#include "emit/emit.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "kpzerr/kpzerr.h"

namespace kpz::emit {
namespace {

using provision::Credential;

// The password holds <, >, & and a quote, so each test that prints it also shows what gets
// escaped. Primary names the password, which makes the credential fit for the raw format too.
Credential Basic() {
  Credential c;
  c.Protocol = "ssh";
  c.Method = "ephemeral-password";
  c.Username = "ann";
  c.Password = "p<w>&d\"x";
  c.Primary = std::string(provision::kFieldPassword);
  return c;
}

TEST(StandardJSON, FourKeysIndentedWithFinalLineFeed) {
  Credential c = Basic();
  // An empty format selects JSON.
  auto out = Standard(&c, "");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Only the quote gains a backslash. Fields that were never set leave no key behind.
  EXPECT_EQ(*out,
            "{\n"
            "  \"protocol\": \"ssh\",\n"
            "  \"method\": \"ephemeral-password\",\n"
            "  \"username\": \"ann\",\n"
            "  \"password\": \"p<w>&d\\\"x\"\n"
            "}\n");
}

// Fills every field that has a key, in the order the keys must appear.
TEST(StandardJSON, EveryFieldInOrder) {
  Credential c;
  c.Protocol = "k8s";
  c.Method = "m";
  c.Username = "u";
  c.Password = "pw";
  c.PrivateKey = "-----BEGIN-----\nk\n";
  c.PublicKey = "ssh-ed25519 AAA";
  c.BearerToken = "tok";
  c.ClientCert = "cert";
  c.ClientKey = "ckey";
  c.TargetHost = "h";
  c.TargetPort = 6443;
  c.TargetDatabase = "db";
  c.TargetDomain = "dom";
  c.APIServer = "https://api";
  c.Namespace = "ns";
  // 2030-01-31T12:00:00.750Z: the fraction is cut.
  c.ExpiresAt = provision::Time(std::chrono::seconds(1896091200)) + std::chrono::milliseconds(750);
  c.Notes = {"n1", "n2"};
  // The hint has no key of its own; it is expected as the last entry of "notes".
  c.ConnectionHint = {"h1"};
  // Role and Artifacts are set but missing from the expected text, which proves that they stay out
  // of the payload.
  c.Role = "never";
  c.Artifacts = {{"k", "i", "p"}};
  auto out = Standard(&c, "json");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "{\n"
            "  \"protocol\": \"k8s\",\n"
            "  \"method\": \"m\",\n"
            "  \"username\": \"u\",\n"
            "  \"password\": \"pw\",\n"
            "  \"private_key\": \"-----BEGIN-----\\nk\\n\",\n"
            "  \"public_key\": \"ssh-ed25519 AAA\",\n"
            "  \"bearer_token\": \"tok\",\n"
            "  \"client_cert\": \"cert\",\n"
            "  \"client_key\": \"ckey\",\n"
            "  \"target_host\": \"h\",\n"
            "  \"target_port\": 6443,\n"
            "  \"target_database\": \"db\",\n"
            "  \"target_domain\": \"dom\",\n"
            "  \"api_server\": \"https://api\",\n"
            "  \"namespace\": \"ns\",\n"
            "  \"expires_at\": \"2030-01-31T12:00:00Z\",\n"
            "  \"notes\": [\n"
            "    \"n1\",\n"
            "    \"n2\",\n"
            "    \"h1\"\n"
            "  ]\n"
            "}\n");
}

TEST(StandardJSON, ExpiryInUTCAndEmptyFieldsLeftOut) {
  Credential c;
  c.Protocol = "p";
  c.Method = "m";
  // One millisecond before the epoch must round down to 23:59:59 on the last day of 1969; rounding
  // towards zero would print the first second of 1970.
  c.ExpiresAt = provision::Time(std::chrono::seconds(0)) - std::chrono::milliseconds(1);
  auto out = Standard(&c, "json");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\n  \"protocol\": \"p\",\n  \"method\": \"m\",\n  \"expires_at\": \"1969-12-31T23:59:59Z\"\n}\n");
}

TEST(MarshalNoEscape, EscapesLikeTheStandardEncoder) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // 0x01 must be escaped in JSON, while 0x7f need not be and is expected as it is.
  j["ctl"] = std::string("a\tb\nc\x01\x7f");
  // Holds U+2028 and U+2029 as UTF-8 bytes; both must come out as escapes.
  j["sep"] = "x\xE2\x80\xA8y\xE2\x80\xA9";
  // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the text
  // around it survives.
  j["bad"] = "ok\xFFz";
  // Valid text outside ASCII keeps its own bytes.
  j["uni"] = "\xC3\xA9";
  // An empty array stays on one line as [] even though the output is indented.
  j["list"] = nlohmann::ordered_json::array();
  auto out = MarshalNoEscape(j);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "{\n"
            "  \"ctl\": \"a\\tb\\nc\\u0001\x7f\",\n"
            "  \"sep\": \"x\\u2028y\\u2029\",\n"
            "  \"bad\": \"ok\xEF\xBF\xBDz\",\n"
            "  \"uni\": \"\xC3\xA9\",\n"
            "  \"list\": []\n"
            "}\n");
}

TEST(StandardRaw, PrimaryFieldAlone) {
  struct Case {
    std::string primary;
    std::string want;
  };
  // All four fields are filled with different texts, so only Primary decides the result and a
  // wrong pick shows at once.
  Credential c = Basic();
  c.PrivateKey = "KEY\n";
  c.ClientCert = "CERT";
  c.BearerToken = "TOKEN";
  // "KEY\n" keeps its own line feed, and the other values show that none is added.
  for (const Case& k : {Case{"password", "p<w>&d\"x"}, Case{"private_key", "KEY\n"},
                        Case{"client_cert", "CERT"}, Case{"bearer_token", "TOKEN"}}) {
    c.Primary = k.primary;
    auto out = Standard(&c, "raw");
    ASSERT_TRUE(out.has_value()) << k.primary;
    EXPECT_EQ(*out, k.want);
  }
}

// Takes each way of being refused and checks code, category, message, remediation and exit code.
TEST(Refusals, Table) {
  struct Case {
    std::string name;
    std::string mode;
    std::string format;
    // Passes a null pointer in place of the credential.
    bool null_cred;
    std::string primary;
    bool empty_password;
    std::string category;
    std::string message;
    std::string remediation;
  };
  // "Standard" with a capital is refused because names are case-sensitive, and the case without a
  // credential uses an empty mode, which counts as standard. Apart from its one fault each case is
  // valid, so no other check can answer first.
  const Case cases[] = {
      {"ovrane mode", "ovrane", "json", false, "password", false, "internal",
       "ovrane mode must be emitted through emit.Ovrane, not emit.For",
       "this is a kpz defect; report it"},
      {"unknown mode", "Standard", "json", false, "password", false, "config",
       "unknown mode \"Standard\"", "use standard or ovrane"},
      {"no credential", "", "json", true, "password", false, "internal",
       "nothing to emit: provisioning returned no credential",
       "this is a kpz defect \xE2\x80\x94 a provisioner returned success with no credential"},
      {"unknown format", "standard", "yaml", false, "password", false, "config",
       "unknown payload format \"yaml\"", "use json or raw"},
      {"no primary", "standard", "raw", false, "", false, "config",
       "ssh method \"ephemeral-password\" has no single primary credential field",
       "use --format json, which can carry every field this method produces"},
      {"empty primary", "standard", "raw", false, "password", true, "internal",
       "ssh method \"ephemeral-password\" produced an empty password",
       "this is a kpz defect: provisioning reported success without producing a credential"},
      {"unknown primary", "standard", "raw", false, "pin", false, "internal",
       "ssh method \"ephemeral-password\" declared unknown primary field \"pin\"",
       "this is a kpz defect; report it"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Credential c = Basic();
    // Every case sets Primary, overwriting the one from Basic; an empty text stands for a method
    // without a primary field.
    c.Primary = k.primary;
    if (k.empty_password) c.Password.clear();
    auto out = ForMode(k.null_cred ? nullptr : &c, k.mode, k.format);
    ASSERT_FALSE(out.has_value());
    kpzerr::Record rec = kpzerr::Of(out.error());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, "KPZ-INT-0002");
    EXPECT_EQ(rec->Category, k.category);
    EXPECT_EQ(rec->Message, k.message);
    EXPECT_EQ(rec->Remediation, k.remediation);
    // The exit code follows from the category: 3 for config, 8 for internal.
    EXPECT_EQ(rec->ExitCode(), k.category == "config" ? 3 : 8);
  }
}

TEST(For, UsesTheConfiguredModeAndFormat) {
  Credential c = Basic();
  config::Config cfg;
  // An empty mode counts as standard, so the raw format alone decides that the password is
  // returned.
  cfg.Mode = "";
  cfg.Format = "raw";
  auto out = For(&c, cfg);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, c.Password);
}

}  // namespace
}  // namespace kpz::emit
