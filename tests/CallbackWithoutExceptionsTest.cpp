// A library built without exceptions cannot throw CallbackError: a callback that cannot be
// created writes the message to the standard error stream and ends the program with exit code 3.
#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "NullTargets.h"

namespace {

constexpr int CreationFailedExitCode = 3;

TEST(CallbackWithoutExceptionsDeathTest, EndsTheProgramWithTheMessageForANullTarget)
{
    for (const NullTargets::Row& row : NullTargets::Rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(row.construct(), ::testing::ExitedWithCode(CreationFailedExitCode),
                    row.message);
    }
}

}  // namespace
