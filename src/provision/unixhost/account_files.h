// File operations on paths that an account may control: its home, what lies
// beneath it, and any file the account is to own. Run as root on the
// account's behalf, they must not be turned against the host by a symbolic
// link that the account planted.
//
// On the broker host itself (the local transport) every component is opened
// from "/" with O_NOFOLLOW and checked to be owned by root or the account, and
// the operation works on the opened directory, so nothing can be swapped in
// between check and use. Over any other shell transport each component is
// checked with `test -L` before the transport's own operation runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transport/transport.h"

namespace kpz::provision::unixhost {

class AccountFiles {
 public:
  // Files are owned by user (and its primary group) when written.
  AccountFiles(transport::ShellTransport& shell, std::string user);

  base::Result<bool> Exists(const base::Context& ctx, const std::string& path);
  // Creates the directory with its missing parents; only the directories
  // created get mode and owner.
  base::Error MkdirAll(const base::Context& ctx, const std::string& path, uint32_t mode);
  // A missing file gives a transport::NotExistError.
  base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& path);
  // Replaces the file in one step through a temporary file beside it.
  base::Error WriteFile(const base::Context& ctx, const std::string& path, uint32_t mode,
                        std::string_view data);
  // A missing file is no error.
  base::Error Remove(const base::Context& ctx, const std::string& path);

  // Whether the in-process (O_NOFOLLOW) form is used.
  bool local() const { return local_; }

 private:
  base::Error CheckLinks(const base::Context& ctx, const std::string& path);

  transport::ShellTransport& shell_;
  std::string user_;
  bool local_;
};

}  // namespace kpz::provision::unixhost
