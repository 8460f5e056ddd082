#include "lumarin/config/apienc/apienc.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/url.h"

namespace lumarin::apienc {

struct RequestStateAccess {
  static RequestState make(const PrivateKey& key) {
    RequestState s;
    s.key_ = key;
    s.present_ = true;
    return s;
  }
  static const PrivateKey& key(const RequestState& s) { return s.key_; }
};

namespace {

constexpr std::size_t kRequestHeaderSize = 2 + kKeySize + kNonceSize;
constexpr std::size_t kReplyHeaderSize = 2 + kNonceSize;
constexpr std::size_t kMinReplySize = kReplyHeaderSize + kTagSize;
constexpr std::string_view kLocationPath = "/app/v1/user/location";

// Go's strings.TrimSpace: ASCII white space and the Unicode White_Space runes.
std::string_view trimSpace(std::string_view s) {
  static constexpr std::array<std::string_view, 19> kWide = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto wideAt = [](std::string_view t, bool front) -> std::size_t {
    for (auto w : kWide)
      if (front ? t.starts_with(w) : t.ends_with(w)) return w.size();
    return 0;
  };
  for (;;) {
    if (!s.empty() && asciiSpace(s.front())) {
      s.remove_prefix(1);
    } else if (std::size_t n = wideAt(s, true)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && asciiSpace(s.back())) {
      s.remove_suffix(1);
    } else if (std::size_t n = wideAt(s, false)) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

std::int64_t unixSeconds() {
  auto since = Runtime::get().clock().wallNow().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

// The query as an object of first values, keys sorted.
nlohmann::json queryObject(const Url& u) {
  nlohmann::json q = nlohmann::json::object();
  for (const auto& [k, vs] : u.query()) q[k] = vs.empty() ? std::string() : vs.front();
  return q;
}

std::string keyIDText() { return std::to_string(kKeyID); }

}  // namespace

bool APIEncMustSeal(std::string_view url) { return envelopeState().key().has_value() && APIEncIsOurAPI(url); }

Sealed apiEncSeal(std::string_view method, std::string_view path, std::string_view payload) {
  auto& env = envelopeState();
  auto key = env.key();
  if (!key) return {};
  PublicKey ephPub;
  PrivateKey ephPriv;
  if (crypto_box_keypair(ephPub.data(), ephPriv.data()) != 0) return {};
  nlohmann::json header = {{"m", std::string(method)}, {"p", std::string(path)}, {"t", unixSeconds()}};
  auto headerText = goJSON(header);
  if (!headerText) return {};
  std::string plain = std::move(*headerText);
  plain += '\n';
  plain += payload;

  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());

  std::string env_bytes(kRequestHeaderSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(env_bytes.data());
  out[0] = kFormatVersion;
  out[1] = kKeyID;
  std::copy(ephPub.begin(), ephPub.end(), out + 2);
  std::copy(nonce.begin(), nonce.end(), out + 2 + kKeySize);
  // Fails for a key that is no usable curve point (an all-zero shared secret).
  if (crypto_box_easy(out + kRequestHeaderSize, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      nonce.data(), key->data(), ephPriv.data()) != 0)
    return {};
  env.remember(ephPriv, nonce);
  return {base64::encode(env_bytes, base64::Encoding::RawURL), RequestStateAccess::make(ephPriv), true};
}

SealedGET apiEncSealGETMode(std::string_view url, bool soft) {
  SealedGET unsealed{std::string(url)};
  if (!envelopeState().key()) return unsealed;
  auto u = parseUrl(url);
  if (!u || !apiEncIsOurPath(u->path)) return unsealed;
  if (apiEncSoftPath(u->path) != soft) return unsealed;
  nlohmann::json query = queryObject(*u);
  if (!soft) {
    // Account links go to the location endpoint; the key travels sealed.
    if (auto bare = apiEncBareKey(u->path); bare.found) {
      if (!bare.key.empty()) {
        query["token"] = bare.key;
      } else {
        query.erase("token");
      }
      u->path = kLocationPath;
      u->rawPath.clear();
    }
  }
  auto payload = goJSON(query);
  if (!payload) return unsealed;
  auto sealed = apiEncSeal("GET", u->path, *payload);
  if (!sealed.ok) return unsealed;
  u->fragment.clear();
  u->rawFragment.clear();
  u->forceQuery = false;
  u->rawQuery = "e=" + keyIDText() + "&q=" + sealed.text;
  return {u->String(), std::move(sealed.state), true};
}

SealedGET APIEncSealGET(std::string_view url) { return apiEncSealGETMode(url, false); }

SealedPOST APIEncSealPOST(std::string_view url, std::string_view body) {
  SealedPOST unsealed{std::string(url)};
  if (!envelopeState().key()) return unsealed;
  auto u = parseUrl(url);
  if (!u || !apiEncIsOurPath(u->path) || apiEncSoftPath(u->path)) return unsealed;
  nlohmann::json wrapped = {{"__b", std::string(body)}, {"__q", queryObject(*u)}};
  auto payload = goJSON(wrapped);
  if (!payload) return unsealed;
  auto sealed = apiEncSeal("POST", u->path, *payload);
  if (!sealed.ok) return unsealed;
  u->forceQuery = false;
  u->rawQuery = "e=" + keyIDText();
  return {u->String(), std::move(sealed.text), std::move(sealed.state), true};
}

Opened APIEncOpenResponse(const RequestState& state, std::string_view body) {
  auto& env = envelopeState();
  auto key = env.key();
  if (!key || !state.present()) return {};
  auto raw = apiEncB64Dec(trimSpace(body));
  if (!raw || raw->size() < kMinReplySize || static_cast<std::uint8_t>((*raw)[0]) != kFormatVersion) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const unsigned char* nonce = bytes + 2;
  const PrivateKey& priv = RequestStateAccess::key(state);
  // A reply sealed with the request's own nonce would reuse a keystream
  // under the same key pair; it is refused whether or not its box opens.
  if (auto own = env.take(priv); own && sodium_memcmp(own->data(), nonce, kNonceSize) == 0) return {};
  const std::size_t boxLen = raw->size() - kReplyHeaderSize;
  std::string plain(boxLen - kTagSize, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + kReplyHeaderSize, boxLen, nonce,
                           key->data(), priv.data()) != 0)
    return {};
  return {std::move(plain), true};
}

Opened APIEncOpenReply(const RequestState& state, int status, std::string_view body) {
  if (!body.empty()) return APIEncOpenResponse(state, body);
  return {"", status < 200 || status > 299};
}

Opened APIEncReadReply(const RequestState& state, int status, std::string_view body, const Error& readErr) {
  if (!readErr) return APIEncOpenReply(state, status, body);
  if (body.empty()) return {};
  return APIEncOpenResponse(state, body);
}

}  // namespace lumarin::apienc
