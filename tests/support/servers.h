// Local servers for tests, running on the runtime's loop on 127.0.0.1 with
// kernel-picked ports: TCP and UDP echoes, a WebSocket echo, a private test
// CA, and helpers that move bytes through stream connections.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net.h"
#include "support/peers.h"

namespace lumarin::testing {

// TCP echo: sends the greeting (if any) on accept, echoes every connection
// and half-closes after EOF.
class TcpEcho {
 public:
  explicit TcpEcho(std::string greeting = "");
  ~TcpEcho();
  std::string address() const;
  uint16_t port() const;

 public:
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// UDP echo: every datagram goes back to its sender.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  HostPort address() const;

 public:
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// WebSocket echo: every message goes back as one binary message; a close
// frame is answered and ends the connection. With tls, the server presents a
// certificate of the test CA for "localhost" and 127.0.0.1.
class WsEcho {
 public:
  explicit WsEcho(bool tls = false);
  ~WsEcho();
  uint16_t port() const;
  // Messages received so far (sizes), for checking message boundaries.
  std::vector<size_t> messageSizes() const;

 public:
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A scripted HTTP/1.1 server: every request is recorded and answered with
// the raw response text the handler returns; the connection then closes.
struct RecordedRequest {
  std::string method, target, head, body;
  // The first value of a header (case-insensitive), or empty.
  std::string header(const std::string& name) const;
};
class HttpServer {
 public:
  using Handler = std::function<std::string(const RecordedRequest&)>;
  explicit HttpServer(Handler h);
  ~HttpServer();
  uint16_t port() const;
  std::string base() const;  // "http://127.0.0.1:PORT"
  std::vector<RecordedRequest> requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
// "HTTP/1.1 <status>\r\nContent-Length: n\r\n<extra headers>\r\n<body>"
std::string httpResponse(const std::string& status, const std::string& body, const std::string& extraHeaders = "");

// A private CA and a server certificate it signed for "localhost" and
// 127.0.0.1, made once per process with openssl in a temporary directory.
struct TestCA {
  std::string caCertFile, serverCertFile, serverKeyFile;
  std::string caPem;
  static const TestCA& get();
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed);

// A DNS response (id 0) to the A question for name, holding one address:
// what a DNS-over-HTTPS server answers to a client that asks with id 0.
std::string dnsAAnswer(const std::string& name, std::array<uint8_t, 4> address);
Task<Error> writeAll(StreamConn* c, std::span<const uint8_t> data);
Task<Result<std::vector<uint8_t>>> readExactly(StreamConn* c, size_t want);
Task<Result<std::vector<uint8_t>>> readToEof(StreamConn* c);

}  // namespace lumarin::testing
