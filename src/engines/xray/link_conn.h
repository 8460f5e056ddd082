// The caller's end of a link as a StreamConn: writes are copied into pooled
// buffers and sent up the link, reads take what came back. closeWrite() ends
// the upload (end of stream upstream), closeRead() discards what comes back,
// close() ends the upload and interrupts the download; a pending read then
// ends with closedConnError(). Errors the outbound passed down the link are
// returned by reads as they are.
//
// Used by the observatory's probes, by chains whose hop is a client-owned
// handler, and by tests; the client's own flow connections wrap links
// themselves.
#pragma once

#include "base/net.h"
#include "engines/xray/pipe.h"

namespace lumarin::xray {

StreamConnPtr newLinkConn(Link link, HostPort remote);

}  // namespace lumarin::xray
