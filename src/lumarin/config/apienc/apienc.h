// The sealed API request envelope. Requests to the control plane's API carry
// their query (GET) or query and body (POST) encrypted to the control plane's
// public key under an ephemeral key pair made for that one request; the reply
// is opened with the same pair. Boxes are NaCl crypto_box (X25519,
// XSalsa20-Poly1305, 24-byte nonce; tag then ciphertext).
//
// Request envelope, sent as unpadded URL-safe base64:
//   version (1) | key id | ephemeral public key (32) | nonce (24) | box
// Box plaintext: {"m":method,"p":path,"t":unix seconds} LF payload.
// Reply envelope, URL-safe base64 (padding and surrounding white space allowed):
//   version (1) | any byte | nonce (24) | box (at least 16)
//
// Nothing here sends a request or reports an error text: a failure is a false
// flag, and sealing then hands back the caller's URL unchanged. Callers refuse
// to send an our-API request that did not seal. Every operation may run on
// any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "lumarin/config/apienc/apienc_key.h"
#include "lumarin/config/apienc/apienc_paths.h"

namespace lumarin::apienc {

// The state of one sealed request (its ephemeral private key), kept by the
// caller until the reply is opened. Default-constructed: absent, which never
// opens a reply.
class RequestState {
 public:
  RequestState() = default;
  bool present() const { return present_; }

 private:
  friend struct RequestStateAccess;
  PrivateKey key_{};
  bool present_ = false;
};

struct SealedGET {
  std::string url;
  RequestState state;
  bool sealed = false;
};

struct SealedPOST {
  std::string url;
  std::string body;
  RequestState state;
  bool sealed = false;
};

struct Sealed {
  std::string text;
  RequestState state;
  bool ok = false;
};

struct Opened {
  std::string plaintext;
  bool ok = false;
};

// Envelope key present and the URL belongs to the sealed API.
bool APIEncMustSeal(std::string_view url);

// The envelope text for one request: method, path and payload sealed under a
// fresh ephemeral key pair and a random nonce.
Sealed apiEncSeal(std::string_view method, std::string_view path, std::string_view payload);

// Seals a GET URL: the new URL has no fragment and the query "e=<key id>&q=<envelope>".
// Hard mode (soft off) seals our-API paths that are not soft, and rewrites a
// brand path with an account key to the location path with the key as
// "token"; soft mode seals only the soft paths.
SealedGET apiEncSealGETMode(std::string_view url, bool soft);
SealedGET APIEncSealGET(std::string_view url);

// Seals a POST: the new URL's query is "e=<key id>", the envelope is the new
// body. Soft paths are never sealed.
SealedPOST APIEncSealPOST(std::string_view url, std::string_view body);

// Opens a reply envelope with the request's state. A reply that reuses the
// request's own nonce is refused.
Opened APIEncOpenResponse(const RequestState& state, std::string_view body);
// As APIEncOpenResponse for a non-empty body. An empty body is ok (with empty
// plaintext) only outside 2xx: a successful answer must carry an envelope.
Opened APIEncOpenReply(const RequestState& state, int status, std::string_view body);
// As APIEncOpenReply; after a read error the part that was read is opened
// when there is one, and an empty part is not ok.
Opened APIEncReadReply(const RequestState& state, int status, std::string_view body, const Error& readErr);

}  // namespace lumarin::apienc
