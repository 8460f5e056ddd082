// The proxy outbounds (vless, vmess, trojan, shadowsocks, socks, http) over
// the protocol library, and helpers every outbound shares.
#pragma once

#include <string>
#include <vector>

#include "base/async.h"
#include "engines/singbox/engine_env.h"
#include "engines/singbox/outbound.h"

namespace lumarin::singbox {

Result<OutboundPtr> buildProxyOutbound(const OutboundOptions& o, EnvPtr env);

// {"tcp", "udp"} limited by the document's `network`.
std::vector<std::string> networksOf(NetworkLimit n);

// Runs a dial so that it ends when the instance closes, with
// instanceClosedError() then.
template <class T>
Task<Result<T>> guardDial(EnvPtr env, Task<Result<T>> op) {
  if (env->closed) co_return fail(instanceClosedError());
  auto r = co_await withContext(env->context(), std::move(op));
  if (!r && env->closed) co_return fail(instanceClosedError());
  co_return r;
}

}  // namespace lumarin::singbox
