#include "lumarin/config/awg/awg_mask.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace lumarin::config {
namespace {

const std::string E = "\xE2\x80\xA6";  // the ellipsis

TEST(AWGMask, ValuesBecomeTheEllipsis) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      // 1. assignments of the masked keys: quoted text or -?digits
      {"awg jc=129 is more than 128", "awg jc=" + E + " is more than 128"},
      {"awg jc=\"four\" is not an integer", "awg jc=" + E + " is not an integer"},
      {R"(awg h1="a\"b" x)", "awg h1=" + E + " x"},
      {"awg s1=-1 is out of range", "awg s1=" + E + " is out of range"},
      {"awg jmin=100 is greater than jmax=50", "awg jmin=" + E + " is greater than jmax=" + E},
      {"s2=1 s3=2 s4=3 jmax=4 h2=5 h3=6 h4=7 i1=8 i2=9 i3=10 i4=11 i5=12",
       "s2=" + E + " s3=" + E + " s4=" + E + " jmax=" + E + " h2=" + E + " h3=" + E + " h4=" + E + " i1=" + E +
           " i2=" + E + " i3=" + E + " i4=" + E + " i5=" + E},
      {"jc=12abc", "jc=" + E + "abc"},
      // not masked: other keys, other values, a key inside a word, upper case
      {"mtu=1280 s5=1 jc=abc jc=- jc=\"open xjc=5 Jc=5 S1=5", "mtu=1280 s5=1 jc=abc jc=- jc=\"open xjc=5 Jc=5 S1=5"},
      {"Jc <= 128, (s4 <= 64223 at mtu=1280)", "Jc <= 128, (s4 <= 64223 at mtu=1280)"},
      // 2. message bytes
      {"awg s4=65504 is too large for this build's device buffer: padding + 1312 message bytes = 66816, the device "
       "holds 65535 per datagram (s4 <= 64223 at mtu=1280)",
       "awg s4=" + E + " is too large for this build's device buffer: padding + 1312 message bytes = " + E +
           ", the device holds 65535 per datagram (s4 <= 64223 at mtu=1280)"},
      {"message bytes = x", "message bytes = x"},
      // 3. a signature packet's tag
      {"awg i1: <r -1> has a negative length", "awg i1: <" + E + "> has a negative length"},
      {"awg i5: <b 0xff aa> and i2: <t>", "awg i5: <" + E + "> and i2: <" + E + ">"},
      {"awg i1: <r\n-1>", "awg i1: <r\n-1>"},
      {"awg i1: <never closed", "awg i1: <never closed"},
      {"awg h1: <t>", "awg h1: <t>"},
      // 4. device parse failures, any letter case
      {"failed to parse h1: \"abc\"", "failed to parse h1: \"" + E + "\""},
      {"UAPI: FAILED TO PARSE JMIN: \"x\\\"y\" (bad)", "UAPI: FAILED TO PARSE JMIN: \"" + E + "\" (bad)"},
      {"failed to parse mtu: \"1\"", "failed to parse mtu: \"1\""},
      {"failed to parse h1: 5", "failed to parse h1: 5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(awgMaskText(in), want) << in;
}

TEST(AWGMask, ErrorKeepsTheOriginalReachable) {
  EXPECT_FALSE(awgMaskErr(Error()));
  Error inner = Error::make("awg jc=129 is more than 128");
  Error outer = errorf("invalid: %w", inner);
  Error masked = awgMaskErr(outer);
  EXPECT_EQ(masked.text(), "invalid: awg jc=" + E + " is more than 128");
  EXPECT_TRUE(is(masked, inner));
  EXPECT_TRUE(is(masked, outer));
}

}  // namespace
}  // namespace lumarin::config
