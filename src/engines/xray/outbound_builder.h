// Builds the handler of one outbound from its configuration: the protocol's
// dialers over the carrier its stream settings describe. Nothing starts and
// nothing is dialed; a chain's hop is looked up when a dial runs.
//
// Protocols and layers the loader knows but this build does not speak fail
// here with "protocol %s is not supported by this build" (is() matches
// notSupportedByBuildError()), so that a client can set that one outbound
// aside and build the rest.
#pragma once

#include "engines/xray/carrier.h"
#include "engines/xray/config.h"
#include "engines/xray/outbound.h"

namespace lumarin::xray {

Result<OutboundHandlerPtr> buildOutbound(const Config& cfg, const OutboundConfig& o, const BuildDeps& deps);

}  // namespace lumarin::xray
