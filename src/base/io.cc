/*
 * Loops over raw read and write calls and turns errno into errors that still carry the number.
 * PathError writes the text and attaches an ErrnoError, ErrnoOf finds it again in the chain, and
 * ReadFile uses the two to restate a descriptor's error under the file's own path.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace kpz::base {

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", "/dev/fd/" + std::to_string(fd), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = ToLowerASCII(s[0]);
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return WithCause(std::move(text), Error(std::make_shared<ErrnoError>(err)));
}

int ErrnoOf(const Error& e) {
  auto p = e.As<ErrnoError>();
  return p ? p->value() : 0;
}

Result<std::string> ReadAllFd(int fd, size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (true) {
    size_t want = sizeof buf;
    if (max_bytes > 0) {
      size_t cap = max_bytes + 1;
      if (out.size() >= cap) break;
      // With max_bytes 100000 the cap is 100001: after a full first read of 65536 bytes, the next
      // asks for at most 34465.
      want = std::min(want, cap - out.size());
    }
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", "/dev/fd/" + std::to_string(fd), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto r = ReadAllFd(fd, max_bytes);
  // Taken before close, which may overwrite errno; used only when the chain yields no number.
  int saved = errno;
  close(fd);
  if (!r) {
    int e = ErrnoOf(r.error());
    return Fail(PathError("read", path, e ? e : saved));
  }
  return r;
}

}  // namespace kpz::base
