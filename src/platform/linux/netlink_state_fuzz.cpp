// Route netlink bytes of any shape into a machine's netlink state: nothing
// may crash, and the path must still come out.
#include <linux/if.h>
#include <linux/if_arp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/netlink_state.h"
#include "platform/linux/netlink_test_messages.h"

using namespace lumarin::platform;
using namespace lumarin::platform::linuxos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string machine = testmsg::link(2, "eth0", IFF_UP | IFF_RUNNING, ARPHRD_ETHER) +
                                     testmsg::address(2, "192.0.2.10/24") +
                                     testmsg::route("default", "192.0.2.1", 2, 100);
  NetlinkState st;
  st.ingest(machine);
  st.ingest(std::string_view(reinterpret_cast<const char*>(data), size));
  NetworkPath p = st.defaultPath({9});
  (void)p.description.size();
  (void)st.defaultRoute(IPFamily::v6, {});
  return 0;
}
