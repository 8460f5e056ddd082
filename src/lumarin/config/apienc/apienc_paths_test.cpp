// Which URLs belong to the sealed API.
#include "lumarin/config/apienc/apienc_paths.h"

#include <gtest/gtest.h>

namespace lumarin::apienc {
namespace {

constexpr const char* kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUUIDUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(ApiEncPaths, OurAPI) {
  const std::string u = kUUID, U = kUUIDUpper;
  struct Case {
    std::string url;
    bool ours;
  };
  const Case cases[] = {
      {"https://api.test/ping", false},
      {"https://api.test/ping/", false},
      {"https://api.test/app/v1/server/16kb", false},
      {"https://api.test/app/v1/server/16kb?size=16384&x=1", false},
      {"https://api.test/app/v1/server/16kbx", false},
      {"https://api.test/app/v1/qr/abc", false},
      {"https://api.test/app/v1/qr", true},
      {"https://api.test/app/v1/server/list", true},
      {"https://api.test/app/v1/", true},
      {"https://api.test/app/v1", false},
      {"https://api.test/App/v1/user/location", false},
      {"https://api.test/APP/V1/user/location", false},
      {"https://elsewhere.test:8443/app/v1/user/location?token=x", true},
      {"/app/v1/user/location", true},
      {"https://api.test/FENLO/" + U, true},
      {"https://api.test/Kwu/" + u + "/devices", true},
      {"https://api.test/zelqa//" + u, true},
      {"https://api.test/other/" + u, false},
      {"https://api.test/fenlo", false},
      {"https://api.test/fenlo/", false},
      {"https://api.test/zelqa/abcdefghijklmnop", true},  // 16 characters
      {"https://api.test/zelqa/abcdefghijklmno", false},  // 15 characters
      {"https://api.test/zelqa/abcdefghijklmnop/x", false},
      {"https://api.test//zelqa//abcdefghijklmnop//", false},  // three segments, the middle one empty
      {"https://api.test///zelqa/abcdefghijklmnop///", true},
      {"https://api.test/fenlo/0f8fad5b-d9cb-469f-a165-70867728950g", true},  // long, not a UUID
      {"https://api.test/fenlo/0f8fad5b-d9cb-469f-a165-70867728950", true},
      {"https://api.test/fenlo/0f8fad5bd9cb-469f-a165-70867728950e/x", false},
      {"https://api.test/%E2%84%AAwu/" + u, true},  // Kelvin sign lower-cases to "k"
      {"https://api.test/fenl%C3%B6/" + u, false},
      {"https://api.test/fenlo/" + u + "?token=1", true},
      {"https://api.test/app/v1/user%zz", false},  // does not parse
      {"http://[::1/app/v1/user", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(APIEncIsOurAPI(c.url), c.ours) << c.url;
}

TEST(ApiEncPaths, BareKey) {
  const std::string u = kUUID, U = kUUIDUpper;
  struct Case {
    std::string path;
    BareKey want;
  };
  const Case cases[] = {
      {"/fenlo/" + U, {U, true}},
      {"/KWU/x/" + u + "/", {u, true}},
      {"/zelqa/" + u + "/devices", {"", true}},
      {"/zelqa/" + u + "/" + U, {U, true}},
      {"/fenlo/abcdefghijklmnop", {"", false}},
      {"/fenlo/" + u + "x", {"", false}},
      {"/other/" + u, {"", false}},
      {"/" + u + "/" + u, {"", false}},
      {"/app/v1/" + u, {"", false}},
  };
  for (const auto& c : cases) {
    auto got = apiEncBareKey(c.path);
    EXPECT_EQ(got.found, c.want.found) << c.path;
    EXPECT_EQ(got.key, c.want.key) << c.path;
  }
}

TEST(ApiEncPaths, BrandSegs) {
  using Segs = std::vector<std::string>;
  EXPECT_EQ(apiEncBrandSegs("//FenLo/a//b/"), (Segs{"FenLo", "a", "", "b"}));
  EXPECT_EQ(apiEncBrandSegs("kwu/x"), (Segs{"kwu", "x"}));
  EXPECT_EQ(apiEncBrandSegs("/kwu"), std::nullopt);
  EXPECT_EQ(apiEncBrandSegs("/kwux/y"), std::nullopt);
  EXPECT_EQ(apiEncBrandSegs(""), std::nullopt);
}

TEST(ApiEncPaths, SoftPaths) {
  struct Case {
    const char* path;
    bool soft;
  };
  const Case cases[] = {
      {"/app/v1/health", true},
      {"/app/v1/healthz", true},
      {"/app/v1/user/notification", true},
      {"/app/v1/user/notifications/unread", true},
      {"/app/v1/sync/available-locations", true},
      {"/app/v1/sync/available", false},
      {"/app/v1/user/location", false},
      {"/App/v1/health", false},
  };
  for (const auto& c : cases) EXPECT_EQ(apiEncSoftPath(c.path), c.soft) << c.path;
}

}  // namespace
}  // namespace lumarin::apienc
