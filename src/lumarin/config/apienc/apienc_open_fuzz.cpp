// Fuzzes the reply opener and the URL side of sealing. The first input byte
// picks the mode:
//   0  the rest is a reply body, opened with a live request state;
//   1  the rest is reply content, sealed properly by the control plane; it
//      must open to the same content;
//   2  a proper reply with one byte flipped (position from the input); only a
//      flip of the unexamined second byte may still open;
//   3  the rest is a URL, checked and sealed for GET (both modes) and POST;
//      what seals must open at the control plane.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "lumarin/config/apienc/apienc.h"

using namespace lumarin;
using namespace lumarin::apienc;

namespace {

struct ControlPlane {
  PublicKey pk{};
  PrivateKey sk{};
  ControlPlane() {
    if (sodium_init() < 0) abort();
    std::uint8_t seed[crypto_box_SEEDBYTES] = {42};
    crypto_box_seed_keypair(pk.data(), sk.data(), seed);
    std::string key(pk.begin(), pk.end());
    if (!apiEncInstallKey(base64::encode(key, base64::Encoding::RawURL))) abort();
  }

  // Opens a request envelope; returns its ephemeral key and nonce.
  bool open(std::string_view text, PublicKey& eph, Nonce& nonce) const {
    auto raw = base64::decode(text, base64::Encoding::RawURL);
    if (!raw || raw->size() < 2 + 32 + 24 + 16) return false;
    auto* b = reinterpret_cast<const unsigned char*>(raw->data());
    std::copy(b + 2, b + 34, eph.begin());
    std::copy(b + 34, b + 58, nonce.begin());
    std::string plain(raw->size() - 58 - 16, '\0');
    return crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()), b + 58, raw->size() - 58, nonce.data(),
                                eph.data(), sk.data()) == 0 &&
           plain.find('\n') != std::string::npos;
  }

  std::string reply(const PublicKey& eph, std::string_view content) const {
    std::string out(2 + 24 + content.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    o[0] = 1;
    o[1] = 1;
    randombytes_buf(o + 2, 24);
    if (crypto_box_easy(o + 26, reinterpret_cast<const unsigned char*>(content.data()), content.size(), o + 2,
                        eph.data(), sk.data()) != 0)
      abort();
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ControlPlane cp;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode == 3) {
    (void)APIEncIsOurAPI(in);
    (void)APIEncMustSeal(in);
    PublicKey eph;
    Nonce nonce;
    for (bool soft : {false, true}) {
      auto get = apiEncSealGETMode(in, soft);
      if (get.sealed) {
        size_t q = get.url.find("?e=1&q=");
        if (q == std::string::npos || !cp.open(std::string_view(get.url).substr(q + 7), eph, nonce)) abort();
      } else if (get.url != in || get.state.present()) {
        abort();
      }
    }
    auto post = APIEncSealPOST(in, in);
    if (post.sealed && !cp.open(post.body, eph, nonce)) abort();
    if (!post.sealed && (post.url != in || !post.body.empty())) abort();
    return 0;
  }

  auto sealed = apiEncSeal("GET", "/app/v1/x", "{}");
  if (!sealed.ok) abort();
  PublicKey eph;
  Nonce nonce;
  if (!cp.open(sealed.text, eph, nonce)) abort();

  if (mode == 0) {
    auto got = APIEncOpenResponse(sealed.state, in);
    (void)APIEncReadReply(sealed.state, 200, in, Error::make("unexpected EOF"));
    (void)got;
    return 0;
  }
  if (mode == 1) {
    auto got = APIEncOpenReply(sealed.state, 200, base64::encode(cp.reply(eph, in), base64::Encoding::RawURL));
    if (!got.ok || got.plaintext != in) abort();
    return 0;
  }
  // mode 2
  std::string reply = cp.reply(eph, in);
  std::size_t at = 0;
  for (std::size_t i = 0; i < in.size() && i < 4; ++i) at = at << 8 | static_cast<std::uint8_t>(in[i]);
  at %= reply.size();
  reply[at] = static_cast<char>(reply[at] ^ 0x5a);
  auto got = APIEncOpenResponse(sealed.state, base64::encode(reply, base64::Encoding::URL));
  if (got.ok != (at == 1)) abort();
  if (got.ok && got.plaintext != in) abort();
  return 0;
}
