// The account options every Unix-host method reads the same way.
#pragma once

#include "base/error.h"
#include "config/params.h"

namespace kpz::provision::unixhost {

// Fills homeRoot and shell (an empty value counts as unset, so the caller's
// defaults stay) and sudo, deleteUser and removeHome (malformed values are
// collected by r) of any options record that has those fields.
template <class Options>
void ReadAccountOptions(const config::Params& p, config::Reader& r, Options* o) {
  if (auto v = p.Lookup("home_root"); v && !v.Value.empty()) o->homeRoot = v.Value;
  if (auto v = p.Lookup("shell"); v && !v.Value.empty()) o->shell = v.Value;
  o->sudo = r.Bool("sudo", false);
  o->deleteUser = r.Bool("delete_user", false);
  o->removeHome = r.Bool("remove_home", false);
}

// Removing the home only makes sense when the account goes too.
inline base::Error CheckRemoveHome(bool remove_home, bool delete_user) {
  if (remove_home && !delete_user) return base::NewError("remove_home requires delete_user");
  return nullptr;
}

}  // namespace kpz::provision::unixhost
