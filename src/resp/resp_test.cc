/*
 * Runs the client against peers inside the test process. Parser tests use a socket pair: Reply
 * feeds canned bytes from a thread while Do reads them, and the case tables sit on both sides of
 * each limit. Dial tests use OneShotServer, a loopback listener with its own thread that answers
 * once a given number of bytes has arrived. Expected error texts are compared in full where
 * possible, so a change of wording in the client shows up here.
 */
#include "resp/resp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/net_error.h"
#include "fakes/listen.h"

namespace kpz::resp {
namespace {

using namespace std::chrono_literals;

// Longer than the client timeouts used in these tests (at most 5 s), so a stuck read ends by the
// client's own deadline.
base::Context Ctx() { return base::Context::Background().WithTimeout(20s); }

// The client is given fds[0], while the test keeps the other end and closes it in the destructor.
// The socket type decides whether record boundaries are kept (SOCK_SEQPACKET) or not
// (SOCK_STREAM).
struct Pair {
  explicit Pair(int type) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    client = std::make_unique<Client>(std::make_unique<transport::Conn>(fds[0], "pair"), 5s);
    peer = fds[1];
  }
  ~Pair() { close(peer); }
  std::unique_ptr<Client> client;
  int peer;
};

TEST(RespClient, PingIsOneWriteAndPongASimpleString) {
  Pair p(SOCK_SEQPACKET);
  // The reply can be queued before the command is sent: it fits in the socket buffer, so no second
  // thread is needed.
  ASSERT_EQ(write(p.peer, "+PONG\r\n", 7), 7);
  auto [v, err] = p.client->Do(Ctx(), {"PING"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.Kind, Kind::kSimple);
  EXPECT_EQ(v.Str, "PONG");
  char buf[256];
  // On a SOCK_SEQPACKET socket one recv returns one record, so finding the full request here
  // proves a single write. MSG_DONTWAIT turns missing data into a failure instead of a hang.
  ssize_t n = recv(p.peer, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "*1\r\n$4\r\nPING\r\n");
  // Nothing else was written: the request went out in one record.
  EXPECT_LT(recv(p.peer, buf, sizeof buf, MSG_DONTWAIT), 0);
}

TEST(RespClient, EncodesEveryWordAsABulkString) {
  // Words are delimited by length, so the space in "a b" needs no quoting and the empty word is
  // sent as "$0" with an empty body.
  EXPECT_EQ(Encode({"ACL", "SETUSER", "a b", ""}),
            "*4\r\n$3\r\nACL\r\n$7\r\nSETUSER\r\n$3\r\na b\r\n$0\r\n\r\n");
}

// Feeds the canned bytes from another thread (they may exceed the socket
// buffer) and reads one reply to the command X.
std::pair<Value, base::Error> Reply(const std::string& bytes) {
  Pair p(SOCK_STREAM);
  std::thread feeder([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      // A write may accept only part of the bytes, as with the 8 MiB bulk, so it resumes at off.
      ssize_t n = write(p.peer, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Half-closing makes a truncated reply end in EOF at once instead of waiting for the 5 s
    // timeout.
    shutdown(p.peer, SHUT_WR);
  });
  auto out = p.client->Do(Ctx(), {"X"});
  // Must come before join: when the client gives up early, the feeder may be blocked on a full
  // socket buffer, and closing the client's end releases it.
  p.client->Close();
  feeder.join();
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RespClient, RepliesWithinTheLimits) {
  struct Case {
    std::string name, bytes;
    std::function<void(const Value&)> check;
  };
  // Sizes, counts and depth are inclusive limits, so these cases sit exactly on them. The "bulk
  // tail dropped" case has XY where CRLF belongs, which pins that the two bytes are consumed
  // without being checked.
  std::vector<Case> cases = {
      {"null bulk", "$-1\r\n",
       [](const Value& v) {
         EXPECT_TRUE(v.Nil);
         EXPECT_EQ(v.Kind, Kind::kBulk);
       }},
      {"null array", "*-1\r\n",
       [](const Value& v) {
         EXPECT_TRUE(v.Nil);
         EXPECT_EQ(v.Kind, Kind::kArray);
         EXPECT_TRUE(v.Strings().empty());
       }},
      {"empty array", "*0\r\n",
       [](const Value& v) {
         EXPECT_FALSE(v.Nil);
         EXPECT_TRUE(v.Array.empty());
       }},
      {"integer", ":-42\r\n", [](const Value& v) { EXPECT_EQ(v.Int, -42); }},
      {"bulk tail dropped", "$3\r\nabcXY", [](const Value& v) { EXPECT_EQ(v.Str, "abc"); }},
      {"bulk at the limit", "$8388608\r\n" + std::string(8388608, 'z') + "\r\n",
       [](const Value& v) { EXPECT_EQ(v.Str.size(), 8388608u); }},
      {"items at the limit", "*100000\r\n" + Repeat(":1\r\n", 100000),
       [](const Value& v) { EXPECT_EQ(v.Array.size(), 100000u); }},
      {"depth 8", Repeat("*1\r\n", 8) + "+deep\r\n",
       [](const Value& v) {
         const Value* cur = &v;
         // Eight steps lead from the outermost array to the string; at() throws if a level is
         // missing.
         for (int i = 0; i < 8; ++i) cur = &cur->Array.at(0);
         EXPECT_EQ(cur->Str, "deep");
       }},
      {"strings of an array", "*3\r\n$1\r\na\r\n:5\r\n+b\r\n",
       [](const Value& v) {
         // The integer 5 has no text, so it leaves an empty string in the middle position.
         EXPECT_EQ(v.Strings(), (std::vector<std::string>{"a", "", "b"}));
       }},
      {"bare LF and extra CRs", "+OK\r\r\n", [](const Value& v) { EXPECT_EQ(v.Str, "OK"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v, err] = Reply(c.bytes);
    ASSERT_FALSE(err) << err.Text();
    c.check(v);
  }
}

TEST(RespClient, RepliesBeyondTheLimitsOrGrammar) {
  struct Case {
    std::string name, bytes, text;
  };
  // The limit cases lie just past the accepted values. Oversized lengths need no payload because
  // the header alone is refused, and the "endless line" has no line feed in its 70000 bytes.
  std::vector<Case> cases = {
      {"bulk too large", "$8388609\r\n",
       "reading the reply to X: reply of 8388609 bytes exceeds the 8388608-byte limit"},
      {"too many items", "*100001\r\n",
       "reading the reply to X: reply of 100001 items exceeds the 100000-item limit"},
      {"depth 9", Repeat("*1\r\n", 9) + "+deep\r\n",
       "reading the reply to X: reply nested too deeply"},
      {"RESP3 type", "_\r\n",
       "reading the reply to X: unexpected reply type \"_\"; is this a Redis server?"},
      {"bad integer", ":12a\r\n", "reading the reply to X: malformed integer reply \"12a\""},
      {"bad bulk length", "$x\r\n", "reading the reply to X: malformed bulk length \"x\""},
      {"bad array length", "*\r\n", "reading the reply to X: malformed array length \"\""},
      {"empty line", "\r\n", "reading the reply to X: empty reply line"},
      {"endless line", std::string(70000, 'a'),
       "reading the reply to X: reply line exceeds the 65536-byte limit"},
      {"short bulk", "$5\r\nab", "reading the reply to X: read tcp pair: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v, err] = Reply(c.bytes);
    ASSERT_TRUE(err);
    // The prefix comes from Do, and "pair" in the EOF text is the name that Pair gave the
    // connection.
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(RespClient, ErrorReplyGivesValueAndError) {
  auto [v, err] = Reply("-ERR unknown command\r\n");
  EXPECT_EQ(v.Err, "ERR unknown command");
  ASSERT_TRUE(err);
  auto e = err.As<Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Command, "X");
  // A server's error reply carries just the command name; the "reading the reply to" prefix is
  // kept for failures of reading or parsing.
  EXPECT_EQ(err.Text(), "X: ERR unknown command");
}

TEST(RespClient, EmptyCommandIsRefused) {
  Pair p(SOCK_STREAM);
  auto [v, err] = p.client->Do(Ctx(), {});
  EXPECT_EQ(err.Text(), "redis: empty command");
}

// A one-connection loopback server that records what it reads and answers
// with canned bytes once it has read `expect` bytes (never, when empty).
class OneShotServer {
 public:
  // With expect set to the full encoded length, the answer goes out only after the whole request
  // has arrived.
  OneShotServer(size_t expect, std::string answer) {
    // Listening starts before the thread does, so port() is valid and a client can connect as soon
    // as the constructor returns.
    fd_ = fakes::ListenLoopback(&port_, 1);
    th_ = std::thread([this, expect, answer] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (got_.size() < expect) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got_.append(buf, n);
      }
      if (expect > 0) (void)!write(c, answer.data(), answer.size());
      // Hold the connection until the client goes away.
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
  }
  ~OneShotServer() {
    // Shutting the listener down wakes an accept that no client ever reached. A connected client
    // must be closed before this destructor runs, because the thread's last loop reads until then
    // and join would wait for it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread th_;
  std::string got_;
};

TEST(RespDial, WrongPassIsAnAuthenticationFailure) {
  std::string auth = Encode({"AUTH", "admin", "pw"});
  OneShotServer srv(auth.size(), "-WRONGPASS invalid username-password pair\r\n");
  auto c = Client::Dial(Ctx(), "127.0.0.1", srv.port(), "admin", "pw", nullptr, 5s);
  ASSERT_FALSE(c);
  // Two layers show in the text: the first prefix is Dial's, and "AUTH: " comes from the
  // resp::Error that Do returned.
  EXPECT_EQ(c.error().Text(),
            "redis authentication failed: AUTH: WRONGPASS invalid username-password pair");
}

TEST(RespDial, PasswordAloneIsSentWithoutUser) {
  // The length of the two-word form sets how many bytes the server awaits before it says OK.
  std::string auth = Encode({"AUTH", "pw"});
  OneShotServer srv(auth.size(), "+OK\r\n");
  auto c = Client::Dial(Ctx(), "127.0.0.1", srv.port(), "", "pw", nullptr, 5s);
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->Close();
}

TEST(RespDial, UserWithoutPasswordSendsNoAuth) {
  // This server never answers, so a Dial that waited for any reply would run into its timeout and
  // fail.
  OneShotServer srv(0, "");
  auto c = Client::Dial(Ctx(), "127.0.0.1", srv.port(), "admin", "", nullptr, 5s);
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->Close();
  EXPECT_EQ(srv.got(), "");
}

TEST(RespDial, IPv6HostIsBracketedInTheAddress) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  // Used when no IPv6 socket can be bound. The test still holds then, as long as the connection
  // fails, because only the start of the message is compared.
  int port = 6379;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin6_port);  // bound, never listened on: refused
  }
  auto c = Client::Dial(Ctx(), "::1", port, "", "", nullptr, 2s);
  // Kept open until Dial has returned, so that no other process can take the port and accept the
  // connection.
  if (fd >= 0) close(fd);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Text().rfind("connecting to redis at [::1]:" + std::to_string(port) + ": ", 0), 0u)
      << c.error().Text();
}

TEST(RespDial, SilentServerTimesOut) {
  OneShotServer srv(0, "");
  auto c = Client::Dial(Ctx(), "127.0.0.1", srv.port(), "u", "pw", nullptr, 200ms);
  ASSERT_FALSE(c);
  // Connecting succeeds and the wait for the AUTH reply hits the 200 ms deadline. The NetError
  // must still be found beneath the wrapping added by Do and Dial.
  auto ne = c.error().As<base::NetError>();
  ASSERT_TRUE(ne) << c.error().Text();
  EXPECT_TRUE(ne->Timeout());
}

}  // namespace
}  // namespace kpz::resp
