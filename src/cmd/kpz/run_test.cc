/*
 * Pins the parts of the failure report and the version text that callers can observe. The Fatal
 * tests capture output in a string writer and check the padding limit, the redacted log line and
 * the exit code. The version test passes explicit revisions, so its result does not depend on how
 * the test was built.
 */
#include "cmd/kpz/run.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "kpzerr/kpzerr.h"

namespace kpz::cmd {
namespace {

TEST(FatalTest, NoticeBoundary) {
  // Logged text (the cause's text) plus remediation: 199 bytes gets the
  // notice, 200 does not.
  for (size_t total : {199u, 200u}) {
    base::StringWriter w;
    std::string rem(50, 'r');
    // The remediation takes 50 bytes and the cause the remainder, so the two add up to total;
    // "msg" is not counted.
    base::Error e = kpzerr::Wrap("KPZ-TGT-0001", kpzerr::kTarget, "msg", rem,
                                 base::NewError(std::string(total - 50, 'c')));
    int code = Fatal(w, audit::Logger(), 9, e);
    // The target category brings its own exit code, so the fallback of 9 is not used.
    EXPECT_EQ(code, 5);
    bool has_notice = w.str().find(kStderrNotice) != std::string::npos;
    EXPECT_EQ(has_notice, total == 199) << total;
  }
  EXPECT_EQ(std::string(kStderrNotice).size(), 228u);
}

TEST(FatalTest, LogLineAndFallback) {
  base::StringWriter w;
  audit::Logger log = audit::Logger::New(&w, audit::Level::kInfo, "text", nullptr);
  log.Register({"hunter2-secret"});
  int code = Fatal(w, log, 3, base::NewError("open /x: hunter2-secret leaked"));
  EXPECT_EQ(code, 3);  // KPZ-INT-0001 takes the caller's fallback
  // The text is short enough for the notice to follow, so just the first line is compared.
  std::string first = w.str().substr(0, w.str().find('\n'));
  EXPECT_EQ(first,
            "level=ERROR msg=\"kpz failed\" code=KPZ-INT-0001 category=internal "
            "error=\"open /x: [REDACTED] leaked\" remediation=\"this is a gap in kpz's error "
            "model; please report it with the message above\"");

  w.clear();
  code = Fatal(w, log, 3, kpzerr::New("KPZ-CFG-0001", kpzerr::kConfig, "incomplete", "set it"));
  EXPECT_EQ(code, 3);
  EXPECT_NE(w.str().find("error=incomplete remediation=\"set it\""), std::string::npos);
}

TEST(VersionTest, Forms) {
  EXPECT_EQ(VersionStringFrom("", "", false), "0.2.0");
  EXPECT_EQ(VersionStringFrom("", std::string(40, 'a'), true), "0.2.0 (aaaaaaaaaaaa, modified)");
  // build_rev wins, and the modified flag is ignored with it.
  EXPECT_EQ(VersionStringFrom("abc", "def", true), "0.2.0 (abc)");
}

}  // namespace
}  // namespace kpz::cmd
