// Test entry point: every test starts from a fresh runtime state.
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/route_log.h"
#include "base/runtime.h"

namespace {

class ResetRuntime : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    lumarin::Runtime::get().resetForTests();
    lumarin::log::resetWarnOnceForTests();
    lumarin::clearRouteLogBufferForTests();
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetRuntime);
  int rc = RUN_ALL_TESTS();
  lumarin::Runtime::get().shutdown();
  return rc;
}
