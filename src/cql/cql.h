// A minimal client of the CQL native protocol, version 4: one connection,
// optional TLS, STARTUP with password authentication (SASL
// PasswordAuthenticator), and QUERY with a consistency and bound text
// values. It reads the RESULT kinds a role-management client meets (void,
// rows, set_keyspace, schema_change) and ERROR; frames are capped in size
// and type specifications in depth, so a garbage peer cannot grow memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "transport/netconn.h"

namespace kpz::cql {

enum class Opcode : uint8_t {
  kError = 0x00,
  kStartup = 0x01,
  kReady = 0x02,
  kAuthenticate = 0x03,
  kOptions = 0x05,
  kSupported = 0x06,
  kQuery = 0x07,
  kResult = 0x08,
  kEvent = 0x0C,
  kAuthChallenge = 0x0E,
  kAuthResponse = 0x0F,
  kAuthSuccess = 0x10,
};

enum class Consistency : uint16_t {
  kAny = 0x0000,
  kOne = 0x0001,
  kTwo = 0x0002,
  kThree = 0x0003,
  kQuorum = 0x0004,
  kAll = 0x0005,
  kLocalQuorum = 0x0006,
  kEachQuorum = 0x0007,
  kSerial = 0x0008,
  kLocalSerial = 0x0009,
  kLocalOne = 0x000A,
};

inline constexpr uint8_t kVersionRequest = 0x04;
inline constexpr uint8_t kVersionResponse = 0x84;
inline constexpr uint8_t kFlagTracing = 0x02;
inline constexpr uint8_t kFlagCustomPayload = 0x04;
inline constexpr uint8_t kFlagWarning = 0x08;
// Far above any reply to a role statement, and Cassandra's own default
// limit for a native-protocol frame.
inline constexpr uint32_t kMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr int kMaxTypeDepth = 16;

enum class ResultKind : int32_t {
  kVoid = 1,
  kRows = 2,
  kSetKeyspace = 3,
  kPrepared = 4,
  kSchemaChange = 5,
};

struct Result {
  ResultKind Kind = ResultKind::kVoid;
  std::vector<std::string> Columns;
  // Each cell's bytes, absent for a null.
  std::vector<std::vector<std::optional<std::string>>> Rows;
  std::string Keyspace;      // set_keyspace
  std::string ChangeType;    // schema_change: CREATED, UPDATED, DROPPED
  std::string ChangeTarget;  // schema_change: KEYSPACE, TABLE, TYPE ...
  std::vector<std::string> Warnings;
};

// An ERROR frame from the server. Its text is the server's message, which
// is what operators recognise (and what the classifiers look for).
class ServerError : public base::ErrorImpl {
 public:
  ServerError(int32_t code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string Text() const override { return Message; }

  int32_t Code;
  std::string Message;
};
inline constexpr int32_t kErrBadCredentials = 0x0100;

// A scan that found no row.
const base::Error& ErrNotFound();

struct Config {
  std::string Host;
  int Port = 9042;
  base::Duration ConnectTimeout{std::chrono::seconds(10)};
  base::Duration QueryTimeout{std::chrono::seconds(10)};
  Consistency DefaultConsistency = Consistency::kQuorum;
  std::string User;
  std::string Password;
  // TLS when present.
  std::optional<transport::TLSOptions> TLS;
};

class Session {
 public:
  Session(std::unique_ptr<transport::Conn> conn, Config cfg);

  // Dials, runs the TLS handshake, STARTUP and the password exchange.
  static base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx,
                                                        const Config& cfg);

  // Runs one statement with text values bound in order, at consistency (or
  // the default).
  base::Result<cql::Result> Query(const base::Context& ctx, const std::string& statement,
                                  const std::vector<std::string>& values = {},
                                  std::optional<Consistency> consistency = std::nullopt);
  // Runs the query and gives the first column of its first row as text;
  // ErrNotFound when there is no row.
  base::Result<std::string> ScanText(const base::Context& ctx, const std::string& statement,
                                     const std::vector<std::string>& values,
                                     std::optional<Consistency> consistency = std::nullopt);

  void Close();

  // The request and response halves, public for tests of the codec.
  struct Frame {
    uint8_t Version = 0;
    uint8_t Flags = 0;
    int16_t Stream = 0;
    Opcode Op = Opcode::kError;
    std::string Body;
  };

 private:
  base::Result<Frame> RoundTrip(const base::Context& ctx, Opcode op, const std::string& body);
  base::Result<Frame> ReadFrame(const base::Context& ctx);
  base::Error ReadExact(const base::Context& ctx, char* out, size_t n);
  base::Error Startup(const base::Context& ctx);

  std::unique_ptr<transport::Conn> conn_;
  Config cfg_;
  int16_t next_stream_ = 1;
  std::string pending_;  // bytes read past the last frame
};

// Encodes a request frame (version 4, no flags).
std::string EncodeFrame(int16_t stream, Opcode op, const std::string& body);
// The body of a QUERY: the statement, the consistency, and the values.
std::string EncodeQuery(const std::string& statement, Consistency consistency,
                        const std::vector<std::string>& values);
// Reads a response body: flags' leading fields, then the opcode's own.
base::Result<cql::Result> DecodeResult(uint8_t flags, const std::string& body);
base::Error DecodeError(uint8_t flags, const std::string& body);

}  // namespace kpz::cql
