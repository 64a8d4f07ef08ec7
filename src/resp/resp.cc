/*
 * Sends Redis commands over one connection and parses each reply into a Value tree. Do encodes the
 * words, writes them with one call and has readValue parse a single reply, recursing for arrays.
 * Header lines come through readLine from the buffer that fill loads, while readExact takes bulk
 * payloads from that buffer first and the rest straight from the connection, so they share pos_
 * and end_. One deadline, set at the start of Do, covers both the write and the whole reply.
 * Replies are paired with commands purely by their order on the wire, so calls to Do must not
 * overlap.
 */
#include "resp/resp.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "transport/transport.h"

namespace kpz::resp {
namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// A signed decimal 64-bit number, the whole text (a leading + or - allowed).
bool ParseInt(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  // from_chars takes a leading '-' but not a '+', so the plus is removed here: "+5" gives 5. "+-5"
  // has to be refused by hand, since what is left would parse as -5.
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // Overflow shows in ec, trailing text in p: "12a" parses as 12 but stops at the 'a' and fails.
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace

std::vector<std::string> Value::Strings() const {
  // Tested first because a null bulk would otherwise yield one empty string.
  if (Nil) return {};
  if (Kind == Kind::kArray) {
    std::vector<std::string> out;
    out.reserve(Array.size());
    for (const Value& v : Array) {
      // Integers, errors and nested arrays become "" rather than being skipped, so positions still
      // match those in Array.
      bool text = v.Kind == Kind::kSimple || v.Kind == Kind::kBulk;
      out.push_back(text ? v.Str : std::string());
    }
    return out;
  }
  return {Str};
}

std::string Encode(const std::vector<std::string>& words) {
  // Sixteen bytes per word cover '$', two line ends and a length of up to 11 digits, so the
  // appends below need no reallocation.
  size_t size = 16;
  for (const auto& w : words) size += w.size() + 16;
  std::string out;
  out.reserve(size);
  out += '*';
  out += std::to_string(words.size());
  out += "\r\n";
  for (const auto& w : words) {
    out += '$';
    out += std::to_string(w.size());
    out += "\r\n";
    out += w;
    out += "\r\n";
  }
  return out;
}

Client::Client(std::unique_ptr<transport::Conn> conn, base::Duration timeout)
    : conn_(std::move(conn)),
      timeout_(timeout > base::Duration::zero() ? timeout : kDefaultTimeout),
      buf_(new char[kReadBuffer]) {}

base::Result<std::unique_ptr<Client>> Client::Dial(
    const base::Context& ctx, const std::string& host, int port, const std::string& user,
    const std::string& password, const transport::TLSOptions* tls, base::Duration timeout) {
  // The constructor applies the same default, but the connect and the handshake need a usable
  // timeout before a Client exists.
  if (timeout <= base::Duration::zero()) timeout = kDefaultTimeout;
  std::string address = transport::JoinHostPort(host, port);
  auto conn = transport::Conn::Dial(ctx, host, port, timeout);
  if (!conn)
    return base::Fail(base::Errorf("connecting to redis at %s: %w", address, conn.error()));
  // The handshake gets a full timeout of its own, counted from here. The deadline is lifted
  // afterwards because Do sets a new one for each command.
  if (tls != nullptr) {
    (*conn)->SetDeadline(base::Clock::now() + timeout);
    if (base::Error e = (*conn)->StartTLS(ctx, *tls)) {
      (*conn)->Close();
      return base::Fail(base::Errorf("redis TLS handshake with %s: %w", address, e));
    }
    (*conn)->SetDeadline(std::nullopt);
  }
  auto client = std::make_unique<Client>(std::move(*conn), timeout);
  if (!password.empty()) {
    std::vector<std::string> words = {"AUTH"};
    // AUTH takes either user and password or the password alone.
    if (!user.empty()) words.push_back(user);
    words.push_back(password);
    auto [v, err] = client->Do(ctx, words);
    std::fill(words.back().begin(), words.back().end(), '\0');
    if (err) {
      client->Close();
      return base::Fail(base::Errorf("redis authentication failed: %w", err));
    }
  }
  return client;
}

void Client::Close() {
  if (conn_) conn_->Close();
}

void Client::setDeadline(const base::Context& ctx) {
  base::TimePoint t = base::Clock::now() + timeout_;
  // The earlier limit wins: with a 5 s timeout and 2 s left in ctx, the command gets 2 s.
  if (auto d = ctx.Deadline(); d && *d < t) t = *d;
  conn_->SetDeadline(t);
}

std::pair<Value, base::Error> Client::Do(const base::Context& ctx,
                                         const std::vector<std::string>& words) {
  if (words.empty()) return {Value{}, base::NewError("redis: empty command")};
  const std::string& name = words.front();
  setDeadline(ctx);
  std::string request = Encode(words);
  base::Error werr = conn_->Write(ctx, request);
  // The request may hold a password.
  std::fill(request.begin(), request.end(), '\0');
  if (werr) return {Value{}, base::Errorf("sending %s: %w", name, werr)};
  auto v = readValue(ctx, 0);
  if (!v) return {Value{}, base::Errorf("reading the reply to %s: %w", name, v.error())};
  // Only a top-level error reply fails the command; an error inside an array stays in its
  // element's Err.
  if (!v->Err.empty()) {
    base::Error e(std::make_shared<Error>(name, v->Err));
    return {std::move(*v), e};
  }
  return {std::move(*v), nullptr};
}

base::Error Client::fill(const base::Context& ctx) {
  // Rewinding makes all 4096 bytes available again. readLine calls this only when nothing is
  // unread, so the room left is never zero.
  if (pos_ == end_) pos_ = end_ = 0;
  auto n = conn_->Read(ctx, buf_.get() + end_, kReadBuffer - end_);
  if (!n) return n.error();
  end_ += *n;
  return nullptr;
}

base::Result<std::string> Client::readLine(const base::Context& ctx) {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      if (base::Error e = fill(ctx)) return base::Fail(e);
    }
    const char* start = buf_.get() + pos_;
    const char* lf = static_cast<const char*>(memchr(start, '\n', end_ - pos_));
    // Without a line feed the whole buffered part is taken and the loop reads on, so a line may be
    // longer than the buffer.
    size_t take = lf != nullptr ? static_cast<size_t>(lf - start) + 1 : end_ - pos_;
    if (line.size() + take > kMaxLineBytes) {
      return base::Fail(base::Errorf("reply line exceeds the %d-byte limit", kMaxLineBytes));
    }
    line.append(start, take);
    pos_ += take;
    if (lf != nullptr) break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

base::Error Client::readExact(const base::Context& ctx, char* out, size_t n) {
  // Bytes already buffered come before anything still on the socket, so they must be used up
  // first.
  size_t have = std::min(n, end_ - pos_);
  memcpy(out, buf_.get() + pos_, have);
  pos_ += have;
  size_t off = have;
  while (off < n) {
    // Large payloads go straight into their buffer, not through ours.
    auto got = conn_->Read(ctx, out + off, n - off);
    if (!got) return got.error();
    off += *got;
  }
  return nullptr;
}

base::Result<Value> Client::readValue(const base::Context& ctx, int depth) {
  // The outermost reply has depth 0: eight nested arrays put their innermost item at depth 8,
  // which passes, and a ninth array puts it at 9.
  if (depth > kMaxDepth) return base::Fail(base::NewError("reply nested too deeply"));
  auto line = readLine(ctx);
  if (!line) return base::Fail(line.error());
  if (line->empty()) return base::Fail(base::NewError("empty reply line"));
  char type = (*line)[0];
  std::string_view payload = std::string_view(*line).substr(1);
  Value v;
  switch (type) {
    case '+':
      v.Kind = Kind::kSimple;
      v.Str = payload;
      return v;
    case '-':
      v.Kind = Kind::kError;
      v.Err = payload;
      return v;
    case ':':
      v.Kind = Kind::kInteger;
      if (!ParseInt(payload, &v.Int)) {
        return base::Fail(base::Errorf("malformed integer reply %q", payload));
      }
      return v;
    case '$': {
      v.Kind = Kind::kBulk;
      int64_t n = 0;
      if (!ParseInt(payload, &n))
        return base::Fail(base::Errorf("malformed bulk length %q", payload));
      // Any negative length counts as null, not just -1.
      if (n < 0) {
        v.Nil = true;
        return v;
      }
      // Checked before the resize, so an announced length cannot by itself cause a huge
      // allocation.
      if (n > kMaxBulkBytes) {
        return base::Fail(
            base::Errorf("reply of %d bytes exceeds the %d-byte limit", n, kMaxBulkBytes));
      }
      // The two extra bytes take in the closing CRLF, so that the next reply starts at its type
      // character. For "$3" five bytes are read and the string is cut back to three; the two
      // dropped bytes are not compared with CRLF.
      v.Str.resize(static_cast<size_t>(n) + 2);
      if (base::Error e = readExact(ctx, v.Str.data(), v.Str.size())) return base::Fail(e);
      v.Str.resize(static_cast<size_t>(n));
      return v;
    }
    case '*': {
      v.Kind = Kind::kArray;
      int64_t n = 0;
      if (!ParseInt(payload, &n)) {
        return base::Fail(base::Errorf("malformed array length %q", payload));
      }
      if (n < 0) {
        v.Nil = true;
        return v;
      }
      if (n > kMaxArrayItems) {
        return base::Fail(
            base::Errorf("reply of %d items exceeds the %d-item limit", n, kMaxArrayItems));
      }
      v.Array.reserve(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        // Each call consumes exactly one complete item, which leaves the stream at the start of
        // the next. One failing item discards the whole array.
        auto item = readValue(ctx, depth + 1);
        if (!item) return base::Fail(item.error());
        v.Array.push_back(std::move(*item));
      }
      return v;
    }
    default:
      return base::Fail(
          base::Errorf("unexpected reply type %q; is this a Redis server?", std::string(1, type)));
  }
}

}  // namespace kpz::resp
