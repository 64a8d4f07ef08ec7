/*
 * Builds request frames as byte strings, sends them over one connection and decodes the replies. A
 * session must first get through Connect, which dials, starts TLS if configured and runs the login
 * exchange; after that each Query sends one frame and waits for the reply carrying the same stream
 * number. Replies pass through ReadFrame, which checks the header before taking the body, and then
 * through a bounds-checked cursor that the decoding functions share. Read and decode failures come
 * back as error values, and ERROR frames become errors holding the server's code and message.
 */
#include "cql/cql.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "base/format.h"

namespace kpz::cql {
namespace {

// "0x" and the value in hex, zero-padded to width digits.
std::string Hex(unsigned v, int width) {
  // Room for "0x", the eight digits of a 32-bit value and the terminating NUL. Hex(0x16, 4) gives
  // "0x0016".
  char buf[16];
  snprintf(buf, sizeof buf, "0x%0*x", width, v);
  return buf;
}

// Big-endian, as the protocol wants every number: 300 goes out as 01 2C.
void PutShort(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void PutInt(std::string& out, int32_t v) {
  // Shifting the unsigned copy keeps the bit pattern of a negative number, so -1 becomes FF FF FF
  // FF.
  uint32_t u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((u >> shift) & 0xff);
}

void PutString(std::string& out, const std::string& s) {
  PutShort(out, static_cast<uint16_t>(s.size()));
  out += s;
}

void PutLongString(std::string& out, const std::string& s) {
  PutInt(out, static_cast<int32_t>(s.size()));
  out += s;
}

// Reads the notations of a frame body, every read bounds-checked.
class BodyReader {
 public:
  // Keeps a reference and not a copy, so the body must outlive the reader.
  explicit BodyReader(const std::string& body) : b_(body) {}

  bool Byte(uint8_t* v) {
    if (!Need(1)) return false;
    *v = static_cast<uint8_t>(b_[pos_++]);
    return true;
  }
  bool Short(uint16_t* v) {
    // Both bytes are checked before either is read. They go through uint8_t because plain char may
    // be signed, and a byte such as 0x84 would otherwise spread its sign bit over the high half.
    if (!Need(2)) return false;
    *v = static_cast<uint16_t>((static_cast<uint8_t>(b_[pos_]) << 8) |
                               static_cast<uint8_t>(b_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool Int(int32_t* v) {
    if (!Need(4)) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<uint8_t>(b_[pos_ + i]);
    pos_ += 4;
    *v = static_cast<int32_t>(u);
    return true;
  }
  // The length is consumed even when the text behind it is cut short, so after a false the cursor
  // may stand mid-field. Callers give up on the body at the first failure.
  bool String(std::string* s) {
    uint16_t n = 0;
    return Short(&n) && Raw(n, s);
  }
  bool LongString(std::string* s) {
    int32_t n = 0;
    return Int(&n) && n >= 0 && Raw(static_cast<size_t>(n), s);
  }
  // [bytes]: a negative length is a null.
  bool Bytes(std::optional<std::string>* s) {
    int32_t n = 0;
    if (!Int(&n)) return false;
    // A length of 0 is a present, empty value and takes the path below; only a negative length
    // clears the optional.
    if (n < 0) {
      s->reset();
      return true;
    }
    std::string v;
    if (!Raw(static_cast<size_t>(n), &v)) return false;
    *s = std::move(v);
    return true;
  }
  bool StringList(std::vector<std::string>* out) {
    uint16_t n = 0;
    if (!Short(&n)) return false;
    for (uint16_t i = 0; i < n; ++i) {
      std::string s;
      if (!String(&s)) return false;
      out->push_back(std::move(s));
    }
    return true;
  }
  // The entries have no total length in front, so each key and value must be read to find where
  // the map ends. The contents are dropped.
  bool SkipBytesMap() {
    uint16_t n = 0;
    if (!Short(&n)) return false;
    for (uint16_t i = 0; i < n; ++i) {
      std::string k;
      std::optional<std::string> v;
      if (!String(&k) || !Bytes(&v)) return false;
    }
    return true;
  }
  bool Skip(size_t n) {
    if (!Need(n)) return false;
    pos_ += n;
    return true;
  }
  size_t Left() const { return b_.size() - pos_; }

 private:
  // pos_ never passes the end, so the subtraction cannot wrap. Comparing what is left with n also
  // avoids adding a large n to pos_, which could overflow.
  bool Need(size_t n) const { return b_.size() - pos_ >= n; }
  bool Raw(size_t n, std::string* s) {
    if (!Need(n)) return false;
    s->assign(b_, pos_, n);
    pos_ += n;
    return true;
  }
  const std::string& b_;
  size_t pos_ = 0;
};

base::Error Truncated() { return base::NewError("cql: malformed frame body (truncated)"); }

// Reads the fields the response flags announce before the body proper.
base::Error ReadLeading(BodyReader& r, uint8_t flags, std::vector<std::string>* warnings) {
  if ((flags & kFlagTracing) && !r.Skip(16)) return Truncated();
  if ((flags & kFlagWarning) && !r.StringList(warnings)) return Truncated();
  if ((flags & kFlagCustomPayload) && !r.SkipBytesMap()) return Truncated();
  return nullptr;
}

// One [option] type specification, recursively, depth-limited.
base::Error SkipType(BodyReader& r, int depth) {
  // Starting from depth 0, a type at depth 16 is still read and one at depth 17 is refused, which
  // bounds the recursion on hostile input.
  if (depth > kMaxTypeDepth) return base::NewError("cql: column type nested too deeply");
  uint16_t id = 0;
  if (!r.Short(&id)) return Truncated();
  switch (id) {
    case 0x0000: {  // custom: a class name
      std::string name;
      return r.String(&name) ? nullptr : Truncated();
    }
    case 0x0020:  // list
    case 0x0022:  // set
      return SkipType(r, depth + 1);
    case 0x0021:  // map
      // A map carries two types in a row, key then value, so both must be skipped.
      if (base::Error e = SkipType(r, depth + 1)) return e;
      return SkipType(r, depth + 1);
    case 0x0030: {  // user-defined type
      std::string ks, name;
      uint16_t n = 0;
      if (!r.String(&ks) || !r.String(&name) || !r.Short(&n)) return Truncated();
      for (uint16_t i = 0; i < n; ++i) {
        std::string field;
        // Each field is a name followed by its own type, unlike a tuple, which lists types alone.
        if (!r.String(&field)) return Truncated();
        if (base::Error e = SkipType(r, depth + 1)) return e;
      }
      return nullptr;
    }
    case 0x0031: {  // tuple
      uint16_t n = 0;
      if (!r.Short(&n)) return Truncated();
      for (uint16_t i = 0; i < n; ++i) {
        if (base::Error e = SkipType(r, depth + 1)) return e;
      }
      return nullptr;
    }
    default:
      if (id >= 0x0001 && id <= 0x0015) return nullptr;  // the native types
      return base::Errorf("cql: unknown column type %s", Hex(id, 4));
  }
}

base::Error ReadRows(BodyReader& r, Result* out) {
  int32_t flags = 0, columns = 0;
  if (!r.Int(&flags) || !r.Int(&columns) || columns < 0) return Truncated();
  // The paging state is read only to step over it; the result holds just the rows of this reply.
  if (flags & 0x0002) {  // has more pages: the paging state
    std::optional<std::string> paging;
    if (!r.Bytes(&paging)) return Truncated();
  }
  if (!(flags & 0x0004)) {  // metadata present
    // With the global flag, keyspace and table appear once before the columns; without it they are
    // repeated in front of each column name.
    bool global = flags & 0x0001;
    std::string ks, table;
    if (global && (!r.String(&ks) || !r.String(&table))) return Truncated();
    for (int32_t i = 0; i < columns; ++i) {
      if (!global && (!r.String(&ks) || !r.String(&table))) return Truncated();
      std::string name;
      if (!r.String(&name)) return Truncated();
      if (base::Error e = SkipType(r, 0)) return e;
      // When the server leaves the metadata out, Columns stays empty although the rows below still
      // have cells.
      out->Columns.push_back(std::move(name));
    }
  }
  int32_t rows = 0;
  // Both counts are non-negative by now, so the 64-bit product below cannot wrap even at their
  // largest values. For 3 rows of 2 columns at least 24 bytes must remain.
  if (!r.Int(&rows) || rows < 0) return Truncated();
  // Every cell takes at least its 4-byte length: a count that the body
  // cannot hold is refused before anything is allocated for it.
  if (columns > 0 && static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * 4 > r.Left()) {
    return Truncated();
  }
  out->Rows.reserve(static_cast<size_t>(rows));
  for (int32_t i = 0; i < rows; ++i) {
    // Each row is built at full width, so every stored row has exactly the announced number of
    // cells.
    std::vector<std::optional<std::string>> row(static_cast<size_t>(columns));
    for (auto& cell : row) {
      if (!r.Bytes(&cell)) return Truncated();
    }
    out->Rows.push_back(std::move(row));
  }
  return nullptr;
}

std::string OpName(Opcode op) {
  switch (op) {
    case Opcode::kError:
      return "ERROR";
    case Opcode::kStartup:
      return "STARTUP";
    case Opcode::kReady:
      return "READY";
    case Opcode::kAuthenticate:
      return "AUTHENTICATE";
    case Opcode::kOptions:
      return "OPTIONS";
    case Opcode::kSupported:
      return "SUPPORTED";
    case Opcode::kQuery:
      return "QUERY";
    case Opcode::kResult:
      return "RESULT";
    case Opcode::kEvent:
      return "EVENT";
    case Opcode::kAuthChallenge:
      return "AUTH_CHALLENGE";
    case Opcode::kAuthResponse:
      return "AUTH_RESPONSE";
    case Opcode::kAuthSuccess:
      return "AUTH_SUCCESS";
  }
  // An opcode is cast straight from a header byte, so it may match no enumerator; 0x09 is then
  // reported as "opcode 0x09".
  return "opcode " + Hex(static_cast<unsigned>(op), 2);
}

base::Error Unexpected(const Session::Frame& f, Opcode request) {
  return base::Errorf("cql: unexpected %s reply to %s", OpName(f.Op), OpName(request));
}

}  // namespace

const base::Error& ErrNotFound() {
  // Built once on first use, so every call hands out the same error object.
  static const base::Error e = base::NewError("not found");
  return e;
}

std::string EncodeFrame(int16_t stream, Opcode op, const std::string& body) {
  std::string out;
  // The header takes 9 bytes: version, flags, two of stream, opcode and four of body length. The
  // STARTUP body built below has 22 bytes, so its frame has 31.
  out.reserve(9 + body.size());
  out += static_cast<char>(kVersionRequest);
  out += '\0';
  PutShort(out, static_cast<uint16_t>(stream));
  out += static_cast<char>(op);
  PutInt(out, static_cast<int32_t>(body.size()));
  out += body;
  return out;
}

std::string EncodeQuery(const std::string& statement, Consistency consistency,
                        const std::vector<std::string>& values) {
  std::string out;
  PutLongString(out, statement);
  PutShort(out, static_cast<uint16_t>(consistency));
  // The flag byte and the value count must agree: the count is written only when the flag
  // announces it. One value "ab" at quorum follows the statement as 00 04, 01, 00 01, 00 00 00 02,
  // then the two letters.
  out += static_cast<char>(values.empty() ? 0x00 : 0x01);  // flags: values
  if (!values.empty()) {
    PutShort(out, static_cast<uint16_t>(values.size()));
    // An empty string is sent with length 0, so it is bound as an empty value and not as a null.
    for (const auto& v : values) PutLongString(out, v);
  }
  return out;
}

base::Result<Result> DecodeResult(uint8_t flags, const std::string& body) {
  BodyReader r(body);
  Result out;
  if (base::Error e = ReadLeading(r, flags, &out.Warnings)) return base::Fail(e);
  int32_t kind = 0;
  if (!r.Int(&kind)) return base::Fail(Truncated());
  // The enum has a fixed underlying type, so any number from the wire can be held; one that no
  // case matches leaves the switch and ends in the error at the bottom.
  out.Kind = static_cast<ResultKind>(kind);
  switch (out.Kind) {
    case ResultKind::kVoid:
    case ResultKind::kPrepared:
      // Nothing further is read for these kinds, so the result carries only its kind and any
      // warnings.
      return out;
    case ResultKind::kRows:
      if (base::Error e = ReadRows(r, &out)) return base::Fail(e);
      return out;
    case ResultKind::kSetKeyspace:
      if (!r.String(&out.Keyspace)) return base::Fail(Truncated());
      return out;
    case ResultKind::kSchemaChange:
      if (!r.String(&out.ChangeType) || !r.String(&out.ChangeTarget))
        return base::Fail(Truncated());
      return out;
  }
  return base::Fail(base::Errorf("cql: unknown result kind %d", kind));
}

// The returned error is never null: it is either the server's own error or the truncation error,
// so callers can return it directly as a failure. Warnings are read past and dropped.
base::Error DecodeError(uint8_t flags, const std::string& body) {
  BodyReader r(body);
  std::vector<std::string> warnings;
  if (base::Error e = ReadLeading(r, flags, &warnings)) return e;
  int32_t code = 0;
  std::string message;
  if (!r.Int(&code) || !r.String(&message)) return Truncated();
  return base::Error(std::make_shared<ServerError>(code, std::move(message)));
}

Session::Session(std::unique_ptr<transport::Conn> conn, Config cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {}

base::Result<std::unique_ptr<Session>> Session::Connect(const base::Context& ctx,
                                                        const Config& cfg) {
  auto conn = transport::Conn::Dial(ctx, cfg.Host, cfg.Port, cfg.ConnectTimeout);
  if (!conn) return base::Fail(conn.error());
  auto s = std::make_unique<Session>(std::move(*conn), cfg);
  // One deadline covers the TLS handshake and the login together, counted from the end of the
  // dial.
  s->conn_->SetDeadline(base::Clock::now() + cfg.ConnectTimeout);
  if (cfg.TLS) {
    if (base::Error e = s->conn_->StartTLS(ctx, *cfg.TLS)) {
      s->Close();
      return base::Fail(e);
    }
  }
  if (base::Error e = s->Startup(ctx)) {
    s->Close();
    return base::Fail(e);
  }
  // The connection deadline would otherwise outlast the login; each Query then sets its own.
  s->conn_->SetDeadline(std::nullopt);
  return s;
}

base::Error Session::Startup(const base::Context& ctx) {
  std::string body;
  // The body is a string map with one entry, so the count 1 comes before the key and value.
  PutShort(body, 1);
  PutString(body, "CQL_VERSION");
  PutString(body, "3.0.0");
  auto f = RoundTrip(ctx, Opcode::kStartup, body);
  if (!f) return f.error();
  // READY means the server asks for no login, and the configured user and password are never sent.
  if (f->Op == Opcode::kReady) return nullptr;
  if (f->Op == Opcode::kError) return DecodeError(f->Flags, f->Body);
  if (f->Op != Opcode::kAuthenticate) return Unexpected(*f, Opcode::kStartup);
  // SASL PLAIN as PasswordAuthenticator takes it: NUL, user, NUL, password.
  std::string token;
  // Appended as a char, since a string literal holding just a NUL would add nothing. User "bob"
  // with password "pw" makes a token of 7 bytes.
  token += '\0';
  token += cfg_.User;
  token += '\0';
  token += cfg_.Password;
  std::string auth;
  PutLongString(auth, token);
  std::fill(token.begin(), token.end(), '\0');
  auto a = RoundTrip(ctx, Opcode::kAuthResponse, auth);
  // Wiped before the reply is examined, so the error paths leave no copy in this buffer either.
  std::fill(auth.begin(), auth.end(), '\0');
  if (!a) return a.error();
  if (a->Op == Opcode::kAuthSuccess) return nullptr;
  if (a->Op == Opcode::kError) return DecodeError(a->Flags, a->Body);
  if (a->Op == Opcode::kAuthChallenge) {
    return base::NewError(
        "cql: the server asked for another authentication round; kpz speaks only the "
        "password authenticator's single exchange");
  }
  return Unexpected(*a, Opcode::kAuthResponse);
}

base::Result<Session::Frame> Session::RoundTrip(const base::Context& ctx, Opcode op,
                                                const std::string& body) {
  int16_t stream = next_stream_;
  // Numbers run from 1 to 32767 and start again at 1. They stay positive because negative streams
  // belong to the server.
  next_stream_ = static_cast<int16_t>(next_stream_ == 32767 ? 1 : next_stream_ + 1);
  std::string frame = EncodeFrame(stream, op, body);
  base::Error werr = conn_->Write(ctx, frame);
  std::fill(frame.begin(), frame.end(), '\0');
  if (werr) return base::Fail(base::Errorf("sending %s: %w", OpName(op), werr));
  for (;;) {
    auto f = ReadFrame(ctx);
    if (!f) return base::Fail(base::Errorf("reading the reply to %s: %w", OpName(op), f.error()));
    // Server-pushed events (stream -1) are not ours to answer.
    if (f->Stream != stream) continue;
    return f;
  }
}

// One read may deliver fewer bytes than asked, so it loops until n have arrived. With n of 0, as
// for an empty body, it returns without touching the connection.
base::Error Session::ReadExact(const base::Context& ctx, char* out, size_t n) {
  size_t off = 0;
  while (off < n) {
    auto got = conn_->Read(ctx, out + off, n - off);
    if (!got) return got.error();
    off += *got;
  }
  return nullptr;
}

base::Result<Session::Frame> Session::ReadFrame(const base::Context& ctx) {
  unsigned char h[9];
  if (base::Error e = ReadExact(ctx, reinterpret_cast<char*>(h), sizeof h)) return base::Fail(e);
  Frame f;
  f.Version = h[0];
  f.Flags = h[1];
  f.Stream = static_cast<int16_t>((h[2] << 8) | h[3]);
  f.Op = static_cast<Opcode>(h[4]);
  // The top byte is widened to unsigned first, because shifting a value of 0x80 or more by 24 as
  // an int would reach the sign bit.
  uint32_t len = (static_cast<uint32_t>(h[5]) << 24) | (static_cast<uint32_t>(h[6]) << 16) |
                 (static_cast<uint32_t>(h[7]) << 8) | h[8];
  // A server that speaks only another version answers with an ERROR in its
  // own version: read it for its message.
  bool response = (f.Version & 0x80) != 0;
  if (!response || (f.Version != kVersionResponse && f.Op != Opcode::kError)) {
    return base::Fail(
        base::Errorf("cql: unexpected protocol version %s in a reply; is this a Cassandra server?",
                     Hex(f.Version, 2)));
  }
  if (len > kMaxFrameBytes) {
    return base::Fail(
        base::Errorf("cql: frame of %d bytes exceeds the %d-byte limit", len, kMaxFrameBytes));
  }
  if (f.Flags & 0x01) return base::Fail(base::NewError("cql: compressed frame, never asked for"));
  // The length comes from the peer, so memory is taken only after the size limit has been checked.
  f.Body.resize(len);
  if (base::Error e = ReadExact(ctx, f.Body.data(), len)) return base::Fail(e);
  return f;
}

base::Result<Result> Session::Query(const base::Context& ctx, const std::string& statement,
                                    const std::vector<std::string>& values,
                                    std::optional<Consistency> consistency) {
  base::TimePoint t = base::Clock::now() + cfg_.QueryTimeout;
  // The earlier deadline wins: with a 10-second query timeout and a context that ends in 3
  // seconds, the connection gets 3.
  if (auto d = ctx.Deadline(); d && *d < t) t = *d;
  conn_->SetDeadline(t);
  std::string body = EncodeQuery(statement, consistency.value_or(cfg_.DefaultConsistency), values);
  auto f = RoundTrip(ctx, Opcode::kQuery, body);
  std::fill(body.begin(), body.end(), '\0');  // may hold a password
  if (!f) return base::Fail(f.error());
  if (f->Op == Opcode::kError) return base::Fail(DecodeError(f->Flags, f->Body));
  if (f->Op != Opcode::kResult) return base::Fail(Unexpected(*f, Opcode::kQuery));
  return DecodeResult(f->Flags, f->Body);
}

base::Result<std::string> Session::ScanText(const base::Context& ctx, const std::string& statement,
                                            const std::vector<std::string>& values,
                                            std::optional<Consistency> consistency) {
  auto r = Query(ctx, statement, values, consistency);
  if (!r) return base::Fail(r.error());
  // A statement that yields no rows result at all, such as a void one, also counts as not found.
  // The order matters, as the first row may be looked at only once Rows is known to have one.
  if (r->Kind != ResultKind::kRows || r->Rows.empty() || r->Rows[0].empty()) {
    return base::Fail(ErrNotFound());
  }
  // A null cell comes back as an empty string, so callers cannot tell it from a stored empty text.
  return r->Rows[0][0].value_or("");
}

void Session::Close() {
  if (conn_) conn_->Close();
}

}  // namespace kpz::cql
