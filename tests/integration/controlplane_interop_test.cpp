// The control-plane transport against real TLS servers on loopback: nginx
// speaking HTTP/2 or HTTP/1.1, and openssl s_server, which negotiates no
// application protocol at all. Certificates are made with openssl for the
// test: root R; intermediate D with the distrusted key K1, certified by R;
// the issuing key KI certified once by D and once by R under one name; a
// leaf signed by KI. The servers present different chains of these.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "base/async.h"
#include "base/format.h"
#include "lumarin/http/controlplane_chains.h"
#include "lumarin/http/controlplane_tls.h"
#include "lumarin/http/controlplane_transport.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::http {
namespace {

namespace t = lumarin::testing;

struct Pki {
  std::string rootPem;
  std::string k1Digest;  // SHA-256 of K1's SubjectPublicKeyInfo, by the openssl command
};

// Makes the hierarchy in dir; chain files: clean.pem (leaf, KI by R),
// both.pem (leaf, KI by D, D, KI by R), distrusted.pem (leaf, KI by D, D).
Pki makePki(const std::string& dir) {
  t::writeFile(dir + "/ca.ext",
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
  t::writeFile(dir + "/leaf.ext",
               "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cmd =
      "cd '" + dir + "' && exec >openssl.log 2>&1 && set -e\n" + "openssl req -x509 " + key +
      " -keyout r.key -out r.pem -days 2 -subj '/CN=Control Test Root'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n" + "openssl req " +
      key + " -keyout k1.key -out d.csr -subj '/CN=Distrusted Intermediate'\n" +
      "openssl x509 -req -in d.csr -CA r.pem -CAkey r.key -set_serial 2 -days 2 -extfile ca.ext -out d.pem\n" +
      "openssl req " + key + " -keyout ki.key -out i.csr -subj '/CN=Issuing Intermediate'\n" +
      "openssl x509 -req -in i.csr -CA d.pem -CAkey k1.key -set_serial 3 -days 2 -extfile ca.ext -out i_by_d.pem\n" +
      "openssl x509 -req -in i.csr -CA r.pem -CAkey r.key -set_serial 4 -days 2 -extfile ca.ext -out i_by_r.pem\n" +
      "openssl req " + key + " -keyout leaf.key -out leaf.csr -subj '/CN=localhost'\n" +
      "openssl x509 -req -in leaf.csr -CA i_by_r.pem -CAkey ki.key -set_serial 5 -days 2 -extfile leaf.ext" +
      " -out leaf.pem\n" + "cat leaf.pem i_by_r.pem > clean.pem\n" +
      "cat leaf.pem i_by_d.pem d.pem i_by_r.pem > both.pem\n" + "cat leaf.pem i_by_d.pem d.pem > distrusted.pem\n" +
      "openssl pkey -in k1.key -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-64 > k1.digest\n";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl: " + t::readFile(dir + "/openssl.log"));
  Pki p;
  p.rootPem = t::readFile(dir + "/r.pem");
  p.k1Digest = t::readFile(dir + "/k1.digest").substr(0, 64);
  return p;
}

enum class Server { H2Clean, H1Clean, H2Both, H2Distrusted, NoAlpn };

// nginx with one TLS server per chain and protocol; openssl s_server for
// the peer that negotiates nothing.
class Peers {
 public:
  explicit Peers(const t::TempDir& dir) : dir_(dir) {
    std::filesystem::create_directories(dir.file("www"));
    auto big = t::pattern(3 * 1024 * 1024 + 5, 11);
    t::writeFile(dir.file("www/big.bin"), std::string(big.begin(), big.end()));
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nuser root;\npid " << dir.file("nginx.pid") << ";\n"
         << "error_log " << dir.file("error.log") << ";\nevents { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  ssl_certificate_key " << dir.file("leaf.key") << ";\n";
    for (const char* p : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << p << "_temp_path " << dir.file(p) << ";\n";
    auto server = [&](Server s, const char* listenOpts, const char* chain) {
      ports_[s] = t::freeTcpPort();
      conf << "  server {\n    listen 127.0.0.1:" << ports_[s] << " " << listenOpts << ";\n"
           << "    ssl_certificate " << dir.file(chain) << ";\n    root " << dir.file("www") << ";\n"
           << "    location /cfg { return 200 \"$server_protocol|$http_connection|$request_method|$request_uri\"; }\n"
           << "  }\n";
    };
    server(Server::H2Clean, "ssl http2", "clean.pem");
    server(Server::H1Clean, "ssl", "clean.pem");
    server(Server::H2Both, "ssl http2", "both.pem");
    server(Server::H2Distrusted, "ssl http2", "distrusted.pem");
    conf << "}\n";
    t::writeFile(dir.file("nginx.conf"), conf.str());
    nginx_ = t::Child::start({"nginx", "-c", dir.file("nginx.conf"), "-p", dir.path(), "-e", dir.file("error.log")},
                             dir.file("nginx.out"));
    ports_[Server::NoAlpn] = t::freeTcpPort();
    sServer_ = t::Child::start(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(ports_[Server::NoAlpn]), "-cert",
         dir.file("leaf.pem"), "-key", dir.file("leaf.key"), "-cert_chain", dir.file("i_by_r.pem"), "-www", "-quiet"},
        dir.file("s_server.out"));
  }

  bool ready() {
    for (auto [s, port] : ports_)
      if (!t::waitTcpPort(port)) return false;
    return true;
  }
  uint16_t port(Server s) const { return ports_.at(s); }
  std::string logs() const { return nginx_.log() + t::readFile(dir_.file("error.log")) + sServer_.log(); }

 private:
  const t::TempDir& dir_;
  std::map<Server, uint16_t> ports_;
  t::Child nginx_, sServer_;
};

class ControlPlaneInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new t::TempDir();
    pki_ = new Pki(makePki(dir_->path()));
    peers_ = new Peers(*dir_);
    ASSERT_TRUE(peers_->ready()) << peers_->logs();
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete pki_;
    delete dir_;
  }
  static void trustTestRoot() { ASSERT_FALSE(addControlPlaneTrustedCertificatesPEM(pki_->rootPem)); }

  Result<Response> get(Server s, const std::string& path, const std::string& host = "localhost") {
    ControlPlaneTransportOptions o;
    o.dial = directControlDial();
    controlPlaneTransport transport(o);
    Request req;
    req.url = *parseUrl(format("https://%s:%d%s", host, peers_->port(s), path));
    req.header.add("User-Agent", "Quillora/FENLO/macos/1.21.1");
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20), Runtime::get().clock());
    auto r = blockOn(transport.roundTrip(ctx, req));
    cancel();
    return r;
  }

  static t::TempDir* dir_;
  static Pki* pki_;
  static Peers* peers_;
};
t::TempDir* ControlPlaneInterop::dir_ = nullptr;
Pki* ControlPlaneInterop::pki_ = nullptr;
Peers* ControlPlaneInterop::peers_ = nullptr;

TEST_F(ControlPlaneInterop, ProtocolFollowsTheServerAndChainsAreJudgedWhole) {
  trustTestRoot();
  struct Case {
    const char* name;
    Server server;
    bool distrustK1;
    std::string host;
    std::string wantBody;   // the request as nginx saw it; empty: only status 200
    std::string wantError;  // instead of a response
  };
  std::string refused =
      "x509: no valid chains built: every chain goes through a distrusted eMudhra intermediate key "
      "(SPKI SHA-256 " +
      pki_->k1Digest.substr(0, 16) + "..., CVE-2026-111943)";
  std::vector<Case> cases = {
      {"h2 server gets HTTP/2", Server::H2Clean, true, "localhost", "HTTP/2.0||GET|/cfg?x=1", ""},
      {"h2 server by IP address", Server::H2Clean, true, "127.0.0.1", "HTTP/2.0||GET|/cfg?x=1", ""},
      {"HTTP/1.1 server, no keep-alive", Server::H1Clean, true, "localhost", "HTTP/1.1|close|GET|/cfg?x=1", ""},
      {"no ALPN at all", Server::NoAlpn, true, "localhost", "", ""},
      {"one chain avoids the distrusted key", Server::H2Both, true, "localhost", "HTTP/2.0||GET|/cfg?x=1", ""},
      {"every chain through the distrusted key", Server::H2Distrusted, true, "localhost", "", refused},
      {"same chain while nothing is distrusted", Server::H2Distrusted, false, "localhost", "HTTP/2.0||GET|/cfg?x=1",
       ""},
  };
  for (const auto& c : cases) {
    setControlDistrustedSPKIs(c.distrustK1 ? std::vector<std::string>{pki_->k1Digest} : std::vector<std::string>{});
    auto r = get(c.server, "/cfg?x=1", c.host);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.wantError) << c.name;
      EXPECT_NE(as<CertificateInvalidError>(r.error()), nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text() << "\n" << peers_->logs();
    EXPECT_EQ(r->statusCode, 200) << c.name;
    EXPECT_FALSE(r->bodyError) << c.name;
    if (!c.wantBody.empty())
      EXPECT_EQ(r->body, c.wantBody) << c.name;
    else
      EXPECT_NE(r->body.find("s_server"), std::string::npos) << c.name;
  }
}

TEST_F(ControlPlaneInterop, LargeBodyArrivesWholeOverBothProtocols) {
  trustTestRoot();
  std::string want = t::readFile(dir_->file("www/big.bin"));
  for (Server s : {Server::H2Clean, Server::H1Clean}) {
    auto r = get(s, "/big.bin");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->proto, s == Server::H2Clean ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_FALSE(r->bodyError) << r->bodyError.text();
    EXPECT_TRUE(r->body == want) << "body of " << r->body.size() << " bytes differs";
  }
}

TEST_F(ControlPlaneInterop, UntrustedRootIsRefusedByTheStandardCheck) {
  auto r = get(Server::H2Clean, "/cfg");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("tls: failed to verify certificate"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace lumarin::http
