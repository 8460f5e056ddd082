#include "host/lumarin_error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace lumarin::host {
namespace {

const char* kDomain = "org.lumarin.client.DetailedJsonError";

Error osError() { return platformErrorObjectAsError({.domain = "VPNManagerErrorDomain", .code = 5, .userInfo = {}}); }

struct Case {
  const char* name;
  LumarinError error;
  std::string code;
  std::string json;
};

std::vector<Case> cases() {
  auto record = platerrors::makePlatformError("ERR_PROXY_SERVER_UNREACHABLE", "dial failed", {{"leg", "a"}});
  return {
      {"detailed", LumarinError::detailedJsonError("ERR_FETCH_CONFIG_FAILURE", "not even json"),
       "ERR_FETCH_CONFIG_FAILURE", "not even json"},
      {"platform", LumarinError::platformError(record), "ERR_PROXY_SERVER_UNREACHABLE",
       R"({"code":"ERR_PROXY_SERVER_UNREACHABLE","message":"dial failed","details":{"leg":"a"}})"},
      {"platform without record", LumarinError::platformError(nullptr), "ERR_INTERNAL_ERROR",
       "error code = ERR_INTERNAL_ERROR, failed to fetch details"},
      {"internal", LumarinError::internalError("no tunnal ID specified"), "ERR_INTERNAL_ERROR",
       R"({"code":"ERR_INTERNAL_ERROR","message":"no tunnal ID specified"})"},
      {"invalid config", LumarinError::invalidConfig("no config specified"), "ERR_INVALID_CONFIG",
       R"({"code":"ERR_INVALID_CONFIG","message":"no config specified"})"},
      {"permission", LumarinError::vpnPermissionNotGranted(Error::make("user said no")),
       "ERR_VPN_PERMISSION_NOT_GRANTED", R"({"code":"ERR_VPN_PERMISSION_NOT_GRANTED","message":"user said no"})"},
      {"setup", LumarinError::setupSystemVPNFailed(osError()), "ERR_SYSTEM_VPN_SETUP_FAILURE",
       "{\"code\":\"ERR_SYSTEM_VPN_SETUP_FAILURE\",\"message\":\"The operation couldn\u2019t be completed. "
       "(VPNManagerErrorDomain error 5.)\"}"},
  };
}

TEST(LumarinError, CodesJsonAndErrorObjects) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.errorJson(), c.json);
    PlatformErrorObject o = c.error.toErrorObject();
    EXPECT_EQ(o, (PlatformErrorObject{kDomain,
                                      1,
                                      {{"NSLocalizedDescription", c.code},
                                       {"DetailedJsonError_ErrorCode", c.code},
                                       {"LumarinJsonError_JsonDetails", c.json}}}));
    Error e = c.error.toError();
    EXPECT_EQ(e.text(), c.code);
    EXPECT_EQ(localizedDescription(e), c.code);
  }
}

TEST(LumarinError, ErrorObjectsConvertBackToDetailedErrors) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Directly, and after the provider wrapped it with context.
    for (Error e : {c.error.toError(), errorf("start failed: %w", c.error.toError())}) {
      LumarinError back = toLumarinError(e);
      EXPECT_EQ(back.kind(), LumarinError::Case::detailedJsonError);
      EXPECT_EQ(back.code(), c.code);
      EXPECT_EQ(back.errorJson(), c.json);
      EXPECT_EQ(marshalErrorJson(e), c.json);
      // And once more across the platform: nothing changes.
      EXPECT_EQ(newLumarinErrorFrom(e).payload().type(), typeid(PlatformErrorObject));
      EXPECT_EQ(*as<PlatformErrorObject>(newLumarinErrorFrom(e)), c.error.toErrorObject());
    }
    EXPECT_EQ(&toLumarinError(c.error), &c.error);
  }
}

TEST(LumarinError, OtherErrorsBecomeInternalErrors) {
  struct Other {
    const char* name;
    Error err;
    std::string code, json;
  };
  const Other others[] = {
      {"plain", Error::make("setting routes: file exists"), "ERR_INTERNAL_ERROR",
       R"({"code":"ERR_INTERNAL_ERROR","message":"setting routes: file exists"})"},
      {"os object", osError(), "ERR_INTERNAL_ERROR",
       "{\"code\":\"ERR_INTERNAL_ERROR\",\"message\":\"The operation couldn\u2019t be completed. "
       "(VPNManagerErrorDomain error 5.)\"}"},
      {"core record as error", platerrors::platformErrorAsError(platerrors::NewPlatformError("ERR_PROVIDER", "x")),
       "ERR_INTERNAL_ERROR", R"({"code":"ERR_INTERNAL_ERROR","message":"(ERR_PROVIDER) x"})"},
      {"details without code", platformErrorObjectAsError({"d", 1, {{"LumarinJsonError_JsonDetails", "{\"k\":1}"}}}),
       "ERR_INTERNAL_ERROR", "{\"k\":1}"},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    LumarinError l = toLumarinError(o.err);
    EXPECT_EQ(l.code(), o.code);
    EXPECT_EQ(l.errorJson(), o.json);
  }
}

TEST(LumarinError, ConstructorsForTheProvider) {
  EXPECT_TRUE(newLumarinErrorFrom(platerrors::PlatformErrorPtr{}).isNil());
  EXPECT_TRUE(newLumarinErrorFrom(Error{}).isNil());
  EXPECT_EQ(marshalErrorJson(newInvalidConfigLumarinError("config is not a String")),
            R"({"code":"ERR_INVALID_CONFIG","message":"config is not a String"})");
  EXPECT_EQ(toLumarinError(newInternalLumarinError("no tunnal ID specified")).code(), "ERR_INTERNAL_ERROR");
  auto core = platerrors::NewPlatformError("ERR_CLIENT_UNAUTHENTICATED", "token expired");
  Error fromCore = newLumarinErrorFrom(core);
  EXPECT_EQ(fromCore.text(), "ERR_CLIENT_UNAUTHENTICATED");
  EXPECT_EQ(marshalErrorJson(fromCore), R"({"code":"ERR_CLIENT_UNAUTHENTICATED","message":"token expired"})");
}

}  // namespace
}  // namespace lumarin::host
