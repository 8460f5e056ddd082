// XHTTP outbounds: download legs the core would dereference unchecked, the
// settings block the core needs for its connection pool, upload sizes that
// abort the process or cost megabytes per stream, and combinations the core
// refuses (or that hang every flow of a leg). Also the notes about TLS
// fingerprints that do not give the browser-shaped ClientHello.
#include <algorithm>

#include "base/format.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/key_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

namespace {

constexpr int64_t kMaxEachPost = 65536;

bool isXHTTPNetwork(const std::string& lowerNetwork) { return lowerNetwork == "xhttp" || lowerNetwork == "splithttp"; }

Json* streamSettings(Json& ob) {
  Json* ss = member(ob, "streamSettings");
  return ss != nullptr && ss->is_object() ? ss : nullptr;
}

void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Objects of obj under every spelling of key.
std::vector<Json*> objectsUnder(Json& obj, std::string_view key) {
  std::vector<Json*> out;
  for (const auto& k : xrayFoldKeys(obj, key)) {
    Json& v = obj[k];
    if (v.is_object()) out.push_back(&v);
  }
  return out;
}

// A settings block and its `extra` object, where the core reads the same
// keys.
std::vector<Json*> blockAndExtra(Json& block) {
  std::vector<Json*> out{&block};
  if (Json* extra = member(block, "extra"); extra != nullptr && extra->is_object()) out.push_back(extra);
  return out;
}

struct PostRepair {
  size_t lowerBound = 0, negative = 0, capped = 0;
};

void repairMaxEachPost(Json& obj, bool packetUp, PostRepair& counts) {
  auto value = xrayTakeFold(obj, "scMaxEachPostBytes");
  if (value && !value->is_null()) {
    auto r = xrayInt32Range(&*value);
    if (!r) {
      obj["scMaxEachPostBytes"] = std::move(*value);
      return;
    }
    if (r->high < 0) {
      ++counts.negative;
    } else {
      bool changed = false;
      if (r->high > 0 && r->low < 1) {
        r->low = r->high;
        ++counts.lowerBound;
        changed = true;
      }
      if (r->high > kMaxEachPost) {
        r->high = kMaxEachPost;
        r->low = std::min(r->low, kMaxEachPost);
        ++counts.capped;
        changed = true;
      }
      if (!changed)
        obj["scMaxEachPostBytes"] = std::move(*value);
      else if (r->low == r->high)
        obj["scMaxEachPostBytes"] = static_cast<double>(r->high);
      else
        obj["scMaxEachPostBytes"] = format("%d-%d", r->low, r->high);
      return;
    }
  }
  if (packetUp) {
    obj["scMaxEachPostBytes"] = static_cast<double>(kMaxEachPost);
    ++counts.capped;
  }
}

struct LegNotes {
  std::vector<std::string> keepAlive, h3, placement, method, download, http11;
};

void examineLeg(Json& leg, const std::string& name, LegNotes& n) {
  if (!isXHTTPNetwork(lowerASCII(textOf(member(leg, "network"))))) return;
  if (lowerASCII(textOf(member(leg, "security"))) == "tls") {
    for (Json* tls : objectsUnder(leg, "tlsSettings")) {
      for (const auto& k : xrayFoldKeys(*tls, "alpn")) {
        auto alpn = xrayStringListOf(&(*tls)[k]);
        if (!alpn || alpn->size() != 1) continue;
        if ((*alpn)[0] == "h3") {
          tls->erase(k);
          addOnce(n.h3, name);
        } else if ((*alpn)[0] == "http/1.1") {
          std::string fp = lowerASCII(textOf(member(*tls, "fingerprint")));
          if (fp != "unsafe" && fp != "hellogolang" && fp != "randomizednoalpn" && fp != "hellorandomizednoalpn")
            addOnce(n.http11, name);
        }
      }
    }
  }
  for (const char* blockKey : {"xhttpSettings", "splithttpSettings"}) {
    for (Json* block : objectsUnder(leg, blockKey)) {
      for (Json* obj : blockAndExtra(*block)) {
        for (Json* xmux : objectsUnder(*obj, "xmux")) {
          for (const auto& k : xrayFoldKeys(*xmux, "hKeepAlivePeriod")) {
            const Json& v = (*xmux)[k];
            if (v.is_number() && v.get<double>() < 0) {
              xmux->erase(k);
              addOnce(n.keepAlive, name);
            }
          }
        }
      }
      bool known = true, packetUp = false, anyMode = false, allStreamOne = true;
      for (const auto& k : xrayFoldKeys(*block, "mode")) {
        const Json& v = (*block)[k];
        if (v.is_null()) continue;
        anyMode = true;
        std::string m = v.is_string() ? lowerASCII(v.get<std::string>()) : std::string("\x01");
        if (m == "packet-up")
          packetUp = true;
        else if (m != "stream-one" && m != "auto" && m != "stream-up" && !m.empty())
          known = false;
        if (m != "stream-one") allStreamOne = false;
      }
      if (known && !packetUp) {
        for (Json* obj : blockAndExtra(*block)) {
          for (const auto& k : xrayFoldKeys(*obj, "uplinkDataPlacement")) {
            std::string p = textOf(&(*obj)[k]);
            if (p == "header" || p == "cookie") {
              obj->erase(k);
              addOnce(n.placement, name);
            }
          }
          for (const auto& k : xrayFoldKeys(*obj, "uplinkHTTPMethod")) {
            if (equalFold(textOf(&(*obj)[k]), "GET")) {
              obj->erase(k);
              addOnce(n.method, name);
            }
          }
        }
      }
      if (anyMode && allStreamOne) {
        for (Json* obj : blockAndExtra(*block)) {
          for (const auto& k : xrayFoldKeys(*obj, "downloadSettings")) {
            if ((*obj)[k].is_null()) continue;
            obj->erase(k);
            addOnce(n.download, name);
          }
        }
      }
    }
  }
}

}  // namespace

void xrayDropAddresslessDownloadSettings(Json& doc, XrayNotes& notes) {
  std::vector<Json*> work{&doc};
  while (!work.empty()) {
    Json* cur = work.back();
    work.pop_back();
    if (cur->is_array()) {
      for (auto it = cur->rbegin(); it != cur->rend(); ++it) work.push_back(&*it);
      continue;
    }
    if (!cur->is_object()) continue;
    std::vector<std::string> keys;
    for (auto it = cur->begin(); it != cur->end(); ++it)
      if (equalFold(it.key(), "downloadSettings")) keys.push_back(it.key());
    for (const auto& k : keys) {
      const Json& ds = (*cur)[k];
      std::string note;
      if (!ds.is_object()) {
        note =
            "dropped a malformed downloadSettings (not an object): splithttp dereferences the download leg's "
            "destination and transport settings unchecked, so it is a deterministic process abort on the first "
            "XHTTP dial";
      } else if (trimSpace(textOf(xrayGetFold(ds, "address"))).empty()) {
        note =
            "dropped an addressless downloadSettings: splithttp dials the download leg's destination unchecked, so "
            "it is a deterministic process abort on the first XHTTP dial";
      } else if (std::string net = textOf(xrayGetFold(ds, "network")); !isXHTTPNetwork(lowerASCII(net))) {
        note = format(
            "dropped a downloadSettings whose network is %q, not xhttp: splithttp asserts the download "
            "leg's transport config unchecked, so it is a deterministic process abort on the first XHTTP "
            "dial",
            net);
      }
      if (!note.empty()) {
        cur->erase(k);
        notes.push_back(std::move(note));
      }
    }
    std::vector<Json*> children;
    for (auto it = cur->begin(); it != cur->end(); ++it) children.push_back(&*it);
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
  }
}

void xrayGuardXHTTP(Json& doc, XrayNotes& notes) {
  Json* outbounds = xrayOutbounds(doc);
  if (outbounds == nullptr) return;
  size_t added = 0;
  PostRepair counts;
  std::vector<std::string> muxed;
  for (auto& ob : *outbounds) {
    Json* ss = ob.is_object() ? streamSettings(ob) : nullptr;
    if (ss == nullptr || !isXHTTPNetwork(lowerASCII(textOf(member(*ss, "network"))))) continue;
    if (isNullish(member(*ss, "xhttpSettings")) && isNullish(member(*ss, "splithttpSettings"))) {
      (*ss)["xhttpSettings"] = Json::object();
      ++added;
    }
    bool reality = lowerASCII(textOf(member(*ss, "security"))) == "reality";
    for (const char* key : {"xhttpSettings", "splithttpSettings"}) {
      Json* block = member(*ss, key);
      if (block == nullptr || !block->is_object()) continue;
      const Json* modeV = xrayGetFold(*block, "mode");
      std::string mode = lowerASCII(textOf(modeV));
      bool autoMode = isNullish(modeV) || (modeV->is_string() && (mode.empty() || mode == "auto"));
      bool packetUp = mode == "packet-up" || (autoMode && !reality);
      Json* extra = member(*block, "extra");
      if (extra != nullptr && extra->is_object()) {
        repairMaxEachPost(*block, false, counts);
        repairMaxEachPost(*extra, packetUp, counts);
      } else {
        repairMaxEachPost(*block, packetUp, counts);
      }
    }
    Json* mux = member(ob, "mux");
    if (mux != nullptr && mux->is_object() && isTrue(member(*mux, "enabled"))) {
      const Json* c = member(*mux, "concurrency");
      if (isNullish(c) || (c->is_number() && c->get<double>() >= 0)) {
        (*mux)["concurrency"] = -1.0;
        std::string tag = outboundTag(ob);
        muxed.push_back(tag.empty() ? "(untagged)" : tag);
      }
    }
  }
  if (added)
    notes.push_back(
        format("added an empty xhttpSettings block to %d XHTTP outbound(s) that had none: Xray builds its "
               "transport defaults (xmux maxConnections 3) only for a block that exists, without one every "
               "flow rides a single connection that is never rotated and packet-up posts 1 MB bodies",
               added));
  if (counts.lowerBound || counts.negative)
    notes.push_back(
        format("repaired %d scMaxEachPostBytes value(s) (%d with a lower bound <= 0 set to their upper "
               "bound, %d negative dropped): in packet-up mode Xray aborts the process on the first XHTTP "
               "dial when a lower bound is 0 or below",
               counts.lowerBound + counts.negative, counts.lowerBound, counts.negative));
  if (counts.capped)
    notes.push_back(
        format("capped scMaxEachPostBytes at %d on %d XHTTP settings block(s): a packet-up stream buffers "
               "that much uplink (1 MB by default = 8-15 MiB of heap per uploading stream)",
               kMaxEachPost, counts.capped));
  if (!muxed.empty())
    notes.push_back(
        format("mux on %d XHTTP outbound(s) (%s) set to concurrency -1 (XUDP-only): the Xray server "
               "allows only UDP inside Mux.Cool over XHTTP and closes the mux session on the first TCP "
               "stream; TCP rides one XHTTP stream per flow (xmux), xudpConcurrency is kept",
               muxed.size(), firstSix(muxed)));
}

void xrayGuardXHTTPMore(Json& doc, XrayNotes& notes) {
  Json* outbounds = xrayOutbounds(doc);
  if (outbounds == nullptr) return;
  LegNotes n;
  for (size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!ob.is_object()) continue;
    std::string name = outboundLabel(ob, i);
    for (Json* ss : objectsUnder(ob, "streamSettings")) {
      examineLeg(*ss, name, n);
      for (const char* blockKey : {"xhttpSettings", "splithttpSettings"})
        for (Json* block : objectsUnder(*ss, blockKey))
          for (Json* obj : blockAndExtra(*block))
            for (Json* ds : objectsUnder(*obj, "downloadSettings")) examineLeg(*ds, name + " (download leg)", n);
    }
  }
  auto legs = [](const std::vector<std::string>& v) { return guardList(v); };
  if (!n.keepAlive.empty())
    notes.push_back(
        format("dropped a negative xmux.hKeepAlivePeriod on %d XHTTP leg(s) (%s): it switches the HTTP/2 "
               "PING off, the only thing that finds a pooled connection that died silently (measured: no "
               "recovery in 100 s); the transport's default period applies",
               n.keepAlive.size(), legs(n.keepAlive)));
  if (!n.h3.empty())
    notes.push_back(
        format("XHTTP over HTTP/3 is not run by this build: its QUIC connections are never closed and do "
               "not carry the browser-shaped ClientHello, so alpn h3 was dropped and %d XHTTP leg(s) (%s) "
               "run HTTP/2 over TCP to the same address; an h3-only server refuses that with an ordinary "
               "dial error",
               n.h3.size(), legs(n.h3)));
  if (!n.placement.empty())
    notes.push_back(
        format("dropped uplinkDataPlacement header / cookie on %d XHTTP leg(s) (%s): outside packet-up "
               "Xray refuses the whole outbound for it; the uplink of stream-one / stream-up is the "
               "request body",
               n.placement.size(), legs(n.placement)));
  if (!n.method.empty())
    notes.push_back(
        format("dropped uplinkHTTPMethod GET on %d XHTTP leg(s) (%s): outside packet-up Xray refuses the "
               "whole outbound for it; the stream uplink is POSTed, Xray's default",
               n.method.size(), legs(n.method)));
  if (!n.download.empty())
    notes.push_back(
        format("dropped downloadSettings on %d XHTTP leg(s) (%s) in mode stream-one: Xray refuses the "
               "whole outbound for it; stream-one carries both directions in one request to the leg's own "
               "address",
               n.download.size(), legs(n.download)));
  if (!n.http11.empty())
    notes.push_back(
        format("%d XHTTP leg(s) (%s) ask for HTTP/1.1 with alpn, but the browser-shaped ClientHello "
               "still offers h2, so a server that speaks HTTP/2 selects it and every flow of the leg "
               "hangs; serve no alpn, or h2 alone",
               n.http11.size(), legs(n.http11)));
}

void xrayFingerprintNotes(const Json& doc, XrayNotes& notes) {
  const Json* outbounds = xrayOutbounds(doc);
  if (outbounds == nullptr) return;
  for (const auto& ob : *outbounds) {
    const Json* ss = member(ob, "streamSettings");
    if (ss == nullptr || !ss->is_object() || !equalFold(textOf(member(*ss, "security")), "tls")) continue;
    const Json* tls = member(*ss, "tlsSettings");
    if (tls == nullptr || !tls->is_object()) continue;
    std::string tag = textOf(member(ob, "tag"));
    std::string name = tag.empty() ? "(default)" : tag;
    auto alpn = xrayStringListOf(member(*tls, "alpn"));
    if (alpn && alpn->size() == 1 && (*alpn)[0] == "h3" && isXHTTPNetwork(lowerASCII(textOf(member(*ss, "network")))))
      notes.push_back(
          format("outbound %q is XHTTP over h3: fingerprint, clientHelloRaw and allowPQ do not apply to "
                 "it and its ClientHello is not the browser shape",
                 name));
    std::string fp = textOf(member(*tls, "fingerprint"));
    if (equalFold(fp, "random") || equalFold(fp, "randomized"))
      notes.push_back(
          format("outbound %q uses fingerprint:%q — Xray's `random` picks a 2021-2023 parrot "
                 "(zero-population JA4); name a concrete modern one (firefox/safari/chrome)",
                 name, fp));
  }
}

}  // namespace lumarin::config
