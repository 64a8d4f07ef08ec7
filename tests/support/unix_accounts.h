// Unique, self-cleaning Unix accounts for tests that create real ones.
#pragma once

#include <string>

namespace kpz::testing {

// "kpzt" followed by 8 random hex digits.
std::string UniqueAccountName();

// Whether the account exists (getpwnam).
bool AccountExists(const std::string& name);

// Removes every account whose home lies under root (userdel -r), and the
// matching groups; used in teardown and as a sweep. Never matches by name.
void SweepAccountsUnder(const std::string& root);

bool IsRoot();

}  // namespace kpz::testing
