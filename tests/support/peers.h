// The real servers started by tests/peers/peers.sh, as the tests see them.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kpz::testing {

// The value of a KPZ_TEST_* variable, or "".
inline std::string PeerVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Skips the current test when the peer's variable is missing, or fails it
// when KPZ_TEST_REQUIRE_PEERS is set (as in CI, where servers are started).
#define KPZ_REQUIRE_PEER(var)                                                      \
  do {                                                                             \
    if (::kpz::testing::PeerVar(var).empty()) {                                    \
      if (!::kpz::testing::PeerVar("KPZ_TEST_REQUIRE_PEERS").empty()) {            \
        FAIL() << var << " is not set: the server this test needs was not started"; \
      }                                                                            \
      GTEST_SKIP() << var << " is not set; run through scripts/test";              \
    }                                                                              \
  } while (0)

}  // namespace kpz::testing
