// A minimal client of the Redis serialization protocol, version 2: one
// connection (TCP, or TLS over TCP), optional AUTH, and one command at a
// time with its reply read back. Replies are bounded in memory: a garbage
// or hostile peer cannot make the reader grow without limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "transport/netconn.h"

namespace kpz::resp {

// The RESP2 type character of a reply.
enum class Kind : uint8_t {
  kSimple = '+',
  kError = '-',
  kInteger = ':',
  kBulk = '$',
  kArray = '*',
};

inline constexpr int64_t kMaxBulkBytes = 8388608;
inline constexpr int64_t kMaxArrayItems = 100000;
inline constexpr int kMaxDepth = 8;
// No legitimate header or simple-string line comes near this; a peer that
// sends a longer line without a line feed is not a Redis server.
inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr size_t kReadBuffer = 4096;

struct Value {
  resp::Kind Kind = Kind::kSimple;
  std::string Str;
  int64_t Int = 0;
  std::vector<Value> Array;
  bool Nil = false;
  std::string Err;

  // Array: every element's Str in order; null: none; otherwise Str alone.
  std::vector<std::string> Strings() const;
};

// An error reply: text Command ": " Message.
class Error : public base::ErrorImpl {
 public:
  Error(std::string command, std::string message)
      : Command(std::move(command)), Message(std::move(message)) {}
  std::string Text() const override { return Command + ": " + Message; }

  std::string Command;
  std::string Message;
};

class Client {
 public:
  // A client over an open connection (also used by tests with a socket pair).
  Client(std::unique_ptr<transport::Conn> conn, base::Duration timeout);

  // Connects to host:port within timeout (<= 0: 10 s), runs the TLS
  // handshake when tls is given, and sends AUTH when password is non-empty.
  static base::Result<std::unique_ptr<Client>> Dial(
      const base::Context& ctx, const std::string& host, int port, const std::string& user,
      const std::string& password, const transport::TLSOptions* tls, base::Duration timeout);

  // Sends one command and reads its reply. An error reply gives the Value
  // and a resp::Error.
  std::pair<Value, base::Error> Do(const base::Context& ctx, const std::vector<std::string>& words);

  void Close();

 private:
  void setDeadline(const base::Context& ctx);
  base::Result<Value> readValue(const base::Context& ctx, int depth);
  base::Result<std::string> readLine(const base::Context& ctx);
  base::Error fill(const base::Context& ctx);
  base::Error readExact(const base::Context& ctx, char* out, size_t n);

  std::unique_ptr<transport::Conn> conn_;
  base::Duration timeout_;
  // The buffered reader: buf_[pos_, end_) is unread.
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The request bytes of a command: an array of bulk strings.
std::string Encode(const std::vector<std::string>& words);

}  // namespace kpz::resp
