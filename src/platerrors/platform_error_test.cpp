#include "platerrors/platform_error.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"

namespace lumarin::platerrors {
namespace {

TEST(PlatformError, ConversionLooksAtTheOutermostErrorOnly) {
  EXPECT_EQ(ToPlatformError(Error{}), nullptr);

  auto boom = ToPlatformError(Error::make("boom"));
  EXPECT_EQ(boom->code, InternalError);
  EXPECT_EQ(boom->message, "boom");
  EXPECT_EQ(boom->cause, nullptr);

  auto blank = NewPlatformError("  ", "kept");
  EXPECT_EQ(blank->code, "  ");  // stored unchanged
  auto same = ToPlatformError(platformErrorAsError(blank));
  EXPECT_EQ(same.get(), blank.get());  // the same record, normalised in place
  EXPECT_EQ(same->code, InternalError);
  EXPECT_EQ(same->message, "kept");

  // Wrapped inside another error it is not found.
  auto inner = NewPlatformError(InvalidConfig, "bad");
  auto wrapped = ToPlatformError(errorf("outer: %w", platformErrorAsError(inner)));
  EXPECT_EQ(wrapped->code, InternalError);
  EXPECT_EQ(wrapped->message, "outer: (ERR_INVALID_CONFIG) bad");
}

TEST(PlatformError, TextForm) {
  auto cause = NewPlatformError("", "reader failed");
  auto pe = makePlatformError(InvalidConfig, "config is not valid YAML", nlohmann::json::object(), cause);
  EXPECT_EQ(pe->text(), "(ERR_INVALID_CONFIG) config is not valid YAML: (ERR_INTERNAL_ERROR) reader failed");
  EXPECT_EQ(cause->code, "");  // the text form does not rewrite the stored code
}

TEST(PlatformError, JSONFieldOrderAndOmission) {
  struct Case {
    PlatformErrorPtr pe;
    const char* want;
  };
  auto nestedBlank = makePlatformError(FetchConfigFailed, "failed to fetch the URL",
                                       {{"url", "https://a/b?x=1&y=<2>"}}, NewPlatformError("", "inner"));
  auto top = NewPlatformError(" ", "");
  Case cases[] = {
      {NewPlatformError(ProviderError, "msg"), R"({"code":"ERR_PROVIDER","message":"msg"})"},
      {top, R"({"code":"ERR_INTERNAL_ERROR","message":""})"},
      {nestedBlank,
       R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"failed to fetch the URL","details":{"url":"https://a/b?x=1\u0026y=\u003c2\u003e"},"cause":{"code":"","message":"inner"}})"},
      {makePlatformError(RequiredRouteUnavailable, "m", {{"tag", "t"}, {"origin", "backend"}}),
       R"({"code":"ERR_REQUIRED_ROUTE_UNAVAILABLE","message":"m","details":{"origin":"backend","tag":"t"}})"},
  };
  for (const auto& c : cases) {
    auto j = MarshalJSONString(c.pe);
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, c.want);
  }
  EXPECT_EQ(top->code, InternalError);  // the top-level record was normalised
  EXPECT_EQ(MarshalJSONString(nullptr).error().text(), "a non-nil PlatformError is required");
  EXPECT_FALSE(MarshalJSONString(makePlatformError(InternalError, "x", {{"v", std::nan("")}})));
}

}  // namespace
}  // namespace lumarin::platerrors
