// The signaling client against a raw TCP peer on loopback (plain HTTP is allowed there), so
// each test controls the exact reply bytes and how the connection ends.
#include "src/webrtc_source/signaling.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/fd.hpp"
#include "src/webrtc_source/unicode_text.hpp"

namespace ws = webrtc_source;
using namespace std::chrono_literals;

namespace {

// A one-connection peer: reads the whole request, then runs `script` on the connection.
class RawPeer {
 public:
  using Script = std::function<void(int fd)>;

  explicit RawPeer(Script script, bool v6 = false) {
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    }
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    address_ = *platform::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage),
                                                       length);
    thread_ = std::jthread([this, script = std::move(script)] {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 10000) != 1) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted_ = true;
      request_ = read_request(fd);
      script(fd);
      ::close(fd);
    });
  }
  ~RawPeer() {
    join();
    ::close(listener_);
  }

  ws::SignalEndpoint endpoint() const { return {address_, {}, {}, {}}; }
  const platform::SocketAddress& address() const { return address_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string request() {
    join();
    return request_;
  }
  bool accepted() {
    ::shutdown(listener_, SHUT_RDWR);
    join();
    return accepted_;
  }

  static void send_text(int fd, std::string_view text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  static void reset(int fd) {
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  static Script reply(std::string text) {
    return [text](int fd) { send_text(fd, text); };
  }

 private:
  static std::string read_request(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) return data;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }

  int listener_ = -1;
  platform::SocketAddress address_;
  std::atomic<bool> accepted_{false};
  std::string request_;
  std::jthread thread_;
};

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string head(const platform::SocketAddress& address, std::string_view path,
                 std::size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + address.to_string() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

}  // namespace

TEST(SignalingRequest, EachCallSendsItsExactBytes) {
  const std::string grant = R"({"token":"pt"})";
  struct Case {
    std::string path;
    std::string body;
    std::string reply;
    std::function<bool(const ws::SignalEndpoint&)> call;
  };
  const std::vector<Case> cases{
      {"/pair", R"({"code":"012345"})", ok(grant),
       [](auto& e) { return ws::pair(e, "012345").has_value(); }},
      {"/trust/issue", R"({"pairing_token":"p\"t\\1"})",
       ok(R"({"trust_token":"tt","expires_in_seconds":60})"),
       [](auto& e) { return ws::issue_trust(e, "p\"t\\1").has_value(); }},
      {"/trust/pair", R"({"trust_token":"tt-é"})", ok(grant),
       [](auto& e) { return ws::pair_with_trust(e, "tt-é").has_value(); }},
      {"/offer", R"({"type":"offer","sdp":"v=0\r\na=x\u0001\r\n","pairing_token":"pt"})",
       ok(R"({"sdp":"v=0"})"),
       [](auto& e) { return ws::post_offer(e, "v=0\r\na=x\x01\r\n", "pt").has_value(); }},
      {"/stop", R"({"session_id":"s 1"})", "HTTP/1.1 404 Not Found\r\n\r\n",
       [](auto& e) { return ws::post_stop(e, "s 1") == 404; }},
  };
  for (const auto& c : cases) {
    RawPeer peer(RawPeer::reply(c.reply));
    EXPECT_TRUE(c.call(peer.endpoint())) << c.path;
    EXPECT_EQ(peer.request(), head(peer.address(), c.path, c.body.size()) + c.body) << c.path;
  }
  EXPECT_EQ(ws::pair_body("000000").value().size(), 17u);
}

TEST(SignalingRequest, HostNamesBracketedIpv6Loopback) {
  RawPeer peer(RawPeer::reply("HTTP/1.1 200 OK\r\n\r\n"), /*v6=*/true);
  auto reply = ws::post_json(peer.endpoint(), "/stop", "{}");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(peer.request(), head(peer.address(), "/stop", 2) + "{}");
  EXPECT_TRUE(peer.request().find("Host: [::1]:") != std::string::npos);
}

TEST(SignalingRequest, BadPairingCodeSendsNothing) {
  for (const std::string_view code : {"12345", "1234567", "12a456", "", "12345\xd9"}) {
    RawPeer peer(RawPeer::reply(ok(R"({"token":"t"})")));
    auto grant = ws::pair(peer.endpoint(), code);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().message, "pairing code must contain six digits");
    EXPECT_FALSE(peer.accepted()) << code;
  }
}

TEST(SignalingReply, ReadingTable) {
  struct Case {
    const char* name;
    RawPeer::Script script;
    std::optional<std::uint16_t> status;  // nullopt: the call fails with `error`
    std::string body_or_error;
  };
  const std::vector<Case> cases{
      {"http/1.0 status line", RawPeer::reply("HTTP/1.0 200 OK\r\n\r\n{}"), 200, "{}"},
      {"other first word", RawPeer::reply("RTSP/1.0 204 x\r\n\r\n"), 204, ""},
      {"unicode white space", RawPeer::reply("HTTP/1.1\u2003\u00a0201\tCreated\r\n\r\nb"), 201,
       "b"},
      {"plus sign", RawPeer::reply("HTTP/1.1 +200 OK\r\n\r\nx"), 200, "x"},
      {"line feed ends the status line", RawPeer::reply("HTTP/1.1 202\nX: 1\r\n\r\n"), 202, ""},
      {"single piece", RawPeer::reply("HTTP/1.1\r\n\r\n{}"), std::nullopt,
       "invalid signaling HTTP status"},
      {"empty header block", RawPeer::reply("\r\n\r\n{}"), std::nullopt,
       "invalid signaling HTTP status"},
      {"letter in status", RawPeer::reply("HTTP/1.1 2O0 OK\r\n\r\n"), std::nullopt,
       "invalid digit found in string"},
      {"status too large", RawPeer::reply("HTTP/1.1 65536 OK\r\n\r\n"), std::nullopt,
       "number too large to fit in target type"},
      {"no blank line", RawPeer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}"), std::nullopt,
       "invalid signaling HTTP response"},
      {"shorter than four bytes", RawPeer::reply("HTT"), std::nullopt,
       "invalid signaling HTTP response"},
      {"clean close with nothing", [](int) {}, std::nullopt, "invalid signaling HTTP response"},
      {"bad utf-8 in header", RawPeer::reply("HTTP/1.1 200 \xff\r\n\r\n"), std::nullopt,
       "invalid utf-8 in signaling HTTP header at byte 13"},
      {"reset after a full reply",
       [](int fd) {
         RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}");
         std::this_thread::sleep_for(100ms);
         RawPeer::reset(fd);
       },
       200, "{\"a\":1}"},
      {"reset before any byte", [](int fd) { RawPeer::reset(fd); }, std::nullopt,
       "Connection reset by peer"},
      {"reply in single bytes",
       [](int fd) {
         for (const char c : std::string("HTTP/1.1 200 OK\r\n\r\n{}")) {
           RawPeer::send_text(fd, std::string_view(&c, 1));
           std::this_thread::sleep_for(1ms);
         }
       },
       200, "{}"},
      {"chunked body kept as sent",
       RawPeer::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
       200, "2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.script);
    auto reply = ws::post_json(peer.endpoint(), "/pair", "{}");
    if (c.status) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_EQ(reply->status, *c.status) << c.name;
      EXPECT_EQ(reply->body, c.body_or_error) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message, c.body_or_error) << c.name;
    }
  }
}

TEST(SignalingReply, ChunkedGrantIsUnreadable) {
  RawPeer peer(RawPeer::reply(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n{\"token\":\"t\"}\r\n0\r\n\r\n"));
  auto grant = ws::pair(peer.endpoint(), "123456");
  ASSERT_FALSE(grant);
  EXPECT_NE(grant.error().message.find("parse error"), std::string::npos)
      << grant.error().message;
}

TEST(SignalingReply, TimeOutsAndBounds) {
  const auto hang = [](std::string first) {
    return [first](int fd) {
      RawPeer::send_text(fd, first);
      std::this_thread::sleep_for(1500ms);
    };
  };
  {  // A read time-out after part of the reply is an error, not a short reply.
    RawPeer peer(hang("HTTP/1.1 200 OK\r\n\r\n{"));
    ws::CallLimits limits;
    limits.read_timeout = 200ms;
    auto reply = ws::post_json(peer.endpoint(), "/pair", "{}", limits);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "read timed out");
  }
  {  // A receiver that keeps sending is cut off by size...
    RawPeer peer([](int fd) {
      RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x'));
    });
    ws::CallLimits limits;
    limits.max_reply_bytes = 4096;
    auto reply = ws::post_json(peer.endpoint(), "/pair", "{}", limits);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "signaling reply larger than 4096 bytes");
  }
  {  // ...and one that trickles bytes within each read time-out by the whole call's time.
    std::atomic<bool> done{false};
    RawPeer peer([&done](int fd) {
      for (int i = 0; i < 100 && !done; ++i) {
        RawPeer::send_text(fd, "x");
        std::this_thread::sleep_for(20ms);
      }
    });
    ws::CallLimits limits;
    limits.read_timeout = 200ms;
    limits.total = 300ms;
    auto reply = ws::post_json(peer.endpoint(), "/pair", "{}", limits);
    done = true;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "signaling call did not finish within 300 milliseconds");
  }
  EXPECT_EQ(ws::CallLimits{}.max_reply_bytes, 1048576u);
  EXPECT_EQ(ws::CallLimits{}.total, 15s);
}

TEST(SignalingStatus, RefusalsByCall) {
  struct Case {
    std::string status_line;
    std::function<Result<void>(const ws::SignalEndpoint&)> call;
    std::string message;
    std::optional<std::string> context;
  };
  const auto drop = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 403 Forbidden", [&](auto& e) { return drop(ws::pair(e, "123456")); },
       "pairing refused status=403", "pairing refused"},
      {"HTTP/1.1 201 Created", [&](auto& e) { return drop(ws::pair(e, "123456")); },
       "pairing refused status=201", "pairing refused"},
      {"HTTP/1.1 500 Oops", [&](auto& e) { return drop(ws::issue_trust(e, "pt")); },
       "trust refused status=500", "trust refused"},
      {"HTTP/1.1 404 Not Found", [&](auto& e) { return drop(ws::pair_with_trust(e, "tt")); },
       "trust refused status=404", "trust refused"},
      {"HTTP/1.1 201 Created", [&](auto& e) { return drop(ws::post_offer(e, "v=0", "pt")); },
       "signaling rejected offer status=201", std::nullopt},
  };
  for (const auto& c : cases) {
    RawPeer peer(RawPeer::reply(c.status_line + "\r\n\r\n{\"token\":\"t\"}"));
    auto result = c.call(peer.endpoint());
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().http.has_value(), c.context.has_value()) << c.message;
    if (c.context) {
      EXPECT_EQ(result.error().http->context, *c.context);
      EXPECT_TRUE(c.message.ends_with(std::to_string(result.error().http->status)));
    }
  }
}

TEST(SignalingStatus, GrantRecordsAreRead) {
  RawPeer peer(RawPeer::reply(
      ok(R"({"token":"pt","max_width":1280,"max_height":720,"max_fps":null,"extra":[1]})")));
  auto grant = ws::pair(peer.endpoint(), "000001");
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(grant->token, "pt");
  EXPECT_EQ(grant->max_width, 1280u);
  EXPECT_EQ(grant->max_height, 720u);
  EXPECT_FALSE(grant->max_fps);
  EXPECT_TRUE(grant->h264_profiles.empty());

  RawPeer bad(RawPeer::reply(ok(R"({"token":"pt","max_fps":-1})")));
  auto refused = ws::pair(bad.endpoint(), "000001");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().http);
}

TEST(SignalingStop, NotifyStopPrintsOneLine) {
  {
    RawPeer peer(RawPeer::reply("HTTP/1.1 404 Not Found\r\n\r\n"));
    testing::internal::CaptureStderr();
    ws::notify_stop(peer.endpoint(), "s-1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "session_stop sent=true status=404\n");
  }
  {  // Nothing listens: the platform's text with its white space made '_'.
    platform::SocketAddress closed;
    {
      RawPeer peer([](int) {});
      closed = peer.address();
      peer.accepted();
    }
    testing::internal::CaptureStderr();
    ws::notify_stop({closed, {}, {}, {}}, "s-1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "session_stop sent=false error=Connection_refused\n");
  }
  EXPECT_EQ(ws::underscore_white_space("a b\nc\u00a0d\u3000e\xff"), "a_b_c_d_e\xff");
}

TEST(SignalingTransport, PlainLoopbackPrintsNoTlsLine) {
  RawPeer peer(RawPeer::reply("HTTP/1.1 200 OK\r\n\r\n"));
  testing::internal::CaptureStderr();
  auto reply = ws::post_json(peer.endpoint(), "/stop", "{}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reply);
}

// A listener whose accept queue is full drops further connection requests unanswered, like a
// host that is not there: the attempt ends at the connect time-out, long before the call's
// bound of 15 s.
TEST(SignalingTransport, ConnectGivesUpAtItsTimeOut) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), length), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &length), 0);
  // The one connection a backlog of 0 queues.
  platform::UniqueFd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr*>(&where), length), 0);

  const auto destination =
      platform::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&where), length);
  const auto start = std::chrono::steady_clock::now();
  auto reply = ws::post_json({*destination, {}, {}, {}}, "/stop", "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "connection timed out");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

TEST(SignalingTransport, CaFileWithoutCertificate) {
  char path[] = "/tmp/signaling-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  RawPeer peer([](int) {});
  auto endpoint = peer.endpoint();
  endpoint.tls_ca = path;
  auto reply = ws::post_json(endpoint, "/stop", "{}");
  ::unlink(path);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "TLS CA PEM contains no certificate");
}
