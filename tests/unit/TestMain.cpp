// Runs the unit tests, then checks that the process gave back every tracked block.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

class TrackedMemoryEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_EQ(TestSupport::LiveBlocksTotal(), 0u) << TestSupport::MemoryBalance::Describe();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TrackedMemoryEnvironment);
    return RUN_ALL_TESTS();
}
