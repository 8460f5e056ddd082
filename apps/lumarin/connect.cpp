// lumarin connect: a byte pipe (or one datagram) through the configured
// transport.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "base/task_group.h"
#include "commands.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/module.h"

namespace lumarin::cli {

namespace {

using configyaml::ConfigNode;

// The transport node of a configuration text: the `transport` of a map that
// has one, a bare text (a URL) or a map without it taken whole.
Result<ConfigNode> transportNode(const std::string& text) {
  auto doc = configyaml::ParseConfigYAML(text);
  if (!doc) return fail(errorf("config is not valid YAML: %w", doc.error()));
  if (const ConfigNode* t = doc->find("transport")) return *t;
  return *doc;
}

Task<Result<TransportPairPtr>> buildTransport(std::string text) {
  auto node = transportNode(text);
  if (!node) co_return fail(node.error());
  auto provider = config::NewDefaultTransportProvider(newTcpDialer(TcpDialOptions{false}), newUdpDialer());
  auto pair = co_await provider->parseTransport(Context::background(), *node);
  if (!pair) co_return fail(errorf("failed to create transport: %w", pair.error()));
  co_return *pair;
}

// One read of standard input. A pipe or terminal is read on the loop, so
// that the read ends when the upload is cancelled; a regular file never
// blocks and is read directly.
Task<ssize_t> readStdin(std::span<uint8_t> buf, asio::posix::stream_descriptor* in) {
  if (!in) co_return ::read(0, buf.data(), buf.size());
  auto [ec, n] =
      co_await in->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return -1;
  co_return static_cast<ssize_t>(n);
}

Task<Error> stdinToConn(StreamConn& conn) {
  std::vector<uint8_t> buf(32 * 1024);
  // epoll refuses regular files; those are read without it.
  std::optional<asio::posix::stream_descriptor> in;
  struct stat st {};
  if (fstat(0, &st) == 0 && !S_ISREG(st.st_mode)) {
    int fd = ::dup(0);
    if (fd >= 0) in.emplace(co_await asio::this_coro::executor, fd);
  }
  asio::posix::stream_descriptor* inPtr = in ? &*in : nullptr;
  for (;;) {
    ssize_t n = co_await readStdin(buf, inPtr);
    if (n < 0 && !inPtr && errno == EINTR) continue;
    if (n <= 0) break;
    auto w = co_await conn.write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!w) co_return w.error();
  }
  co_return co_await conn.closeWrite();
}

Task<Error> connToStdout(StreamConn& conn) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await conn.read(buf);
    if (!n) co_return n.error().sameAs(eofError()) ? Error{} : n.error();
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(1, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) co_return systemError(errno);
      off += static_cast<size_t>(w);
    }
  }
}

Task<Error> runStream(std::string text, std::string address) {
  auto pair = co_await buildTransport(std::move(text));
  if (!pair) co_return pair.error();
  auto conn = co_await (*pair)->dialStream(Context::background(), address);
  if (!conn) co_return conn.error();
  std::shared_ptr<StreamConn> shared(std::move(*conn));
  // Copy stdin up meanwhile; the download decides when we are done, and the
  // upload ends with it.
  TaskGroup upload("connect upload");
  upload.spawn([](std::shared_ptr<StreamConn> c) -> Task<void> { (void)co_await stdinToConn(*c); }(shared),
               "connect upload");
  Error down = co_await connToStdout(*shared);
  co_await upload.shutdown();
  shared->close();
  co_return down;
}

Task<Error> runDatagram(std::string text, std::string address) {
  auto hp = parseHostPort(address);
  if (!hp) co_return hp.error();
  std::string payload;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    payload.append(buf.data(), static_cast<size_t>(n));
  }
  auto pair = co_await buildTransport(std::move(text));
  if (!pair) co_return pair.error();
  auto pc = co_await (*pair)->listenPacket(Context::background());
  if (!pc) co_return pc.error();
  auto w = co_await (*pc)->writeTo({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, *hp);
  if (!w) co_return w.error();
  (*pc)->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(10));
  std::vector<uint8_t> reply(65536);
  auto r = co_await (*pc)->readFrom(reply);
  (*pc)->close();
  if (!r) co_return r.error();
  std::fwrite(reply.data(), 1, r->first, stdout);
  std::fflush(stdout);
  co_return Error{};
}

}  // namespace

bool readConfigFile(const std::string& path, std::string& text, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  text = ss.str();
  return true;
}

int connect(const std::vector<std::string>& args) {
  bool udp = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a == "--udp") udp = true;
    else rest.push_back(a);
  }
  if (rest.size() != 2) {
    std::fputs("usage: lumarin connect [--udp] CONFIG_FILE HOST:PORT\n", stderr);
    return 2;
  }
  std::string text, err;
  if (!readConfigFile(rest[0], text, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  Error e = runSync(udp ? runDatagram(text, rest[1]) : runStream(text, rest[1]));
  if (e) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace lumarin::cli
