#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace lumarin {
namespace {

TEST(GoJSON, EscapesAndNumbersLikeEncodingJSON) {
  nlohmann::json v = {{"z", 1},
                      {"a", "<b>&\xE2\x80\xA8\x01\xff"},
                      {"f", 1e21},
                      {"g", 0.0000001},
                      {"h", 1.5},
                      {"i", 100.0},
                      {"l", nlohmann::json::array({true, nullptr})}};
  auto s = goJSON(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"a":"\u003cb\u003e\u0026\u2028\u0001\ufffd","f":1e+21,"g":1e-7,"h":1.5,"i":100,"l":[true,null],"z":1})");
  nlohmann::ordered_json o;
  o["code"] = "X";
  o["message"] = "";
  EXPECT_EQ(*goJSON(o), R"({"code":"X","message":""})");
  EXPECT_EQ(goJSON(nlohmann::json(std::nan(""))).error().text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace lumarin
