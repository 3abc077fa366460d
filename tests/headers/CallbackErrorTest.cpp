// CallbackError as a caller meets it: thrown by a callback that cannot be created, caught as
// itself or as std::exception (not as std::runtime_error, which it no longer is), with a message
// that it keeps in itself, whatever becomes of the text it was made from.
#include <stdio.h>
#include <string.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

#include "../NullTargets.h"

namespace {

constexpr size_t Capacity = Thunk::CallbackError::MessageCapacity;

// What the failure of `construct` says when it is caught as Caught; what escaped otherwise.
template <class Caught>
std::string MessageCaughtAs(void (*construct)())
{
    try {
        try {
            construct();
        } catch (const Caught& error) {
            return error.what();
        }
    } catch (const std::exception& error) {
        return std::string("escaped: ") + error.what();
    }
    return "nothing thrown";
}

TEST(CallbackError, IsCaughtAsItselfAndAsStdExceptionButNotAsRuntimeError)
{
    static_assert(std::is_base_of_v<std::exception, Thunk::CallbackError>);
    for (const NullTargets::Row& row : NullTargets::Rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(MessageCaughtAs<Thunk::CallbackError>(row.construct), row.message);
        EXPECT_EQ(MessageCaughtAs<std::exception>(row.construct), row.message);
        EXPECT_EQ(MessageCaughtAs<std::runtime_error>(row.construct),
                  std::string("escaped: ") + row.message);
    }
}

TEST(CallbackError, KeepsACopyOfAComposedMessage)
{
    char text[64];
    snprintf(text, sizeof text, "Thunk::Callback: the system refused, error %lu", 1455ul);
    const Thunk::CallbackError error(text);
    memset(text, 'x', sizeof text - 1);
    text[sizeof text - 1] = '\0';
    EXPECT_STREQ(error.what(), "Thunk::Callback: the system refused, error 1455");

    // A copy has a message of its own, as the one that a throw makes does.
    const Thunk::CallbackError copy = error;
    EXPECT_STREQ(copy.what(), error.what());
    EXPECT_NE(static_cast<const void*>(copy.what()), static_cast<const void*>(error.what()));
    try {
        throw Thunk::CallbackError(text);
    } catch (const std::exception& thrown) {
        memset(text, 'y', sizeof text - 1);
        EXPECT_EQ(std::string(thrown.what()), std::string(sizeof text - 1, 'x'));
    }
}

TEST(CallbackError, CutsAMessageToItsCapacity)
{
    struct Row {
        size_t length;
        size_t kept;
    };
    const Row rows[] = {
        {0, 0},
        {1, 1},
        {Capacity - 2, Capacity - 2},
        {Capacity - 1, Capacity - 1},
        {Capacity, Capacity - 1},
        {4 * Capacity, Capacity - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        std::string message(row.length, '.');
        for (size_t i = 0; i < row.length; ++i)
            message[i] = static_cast<char>('a' + i % 26);
        const Thunk::CallbackError error(message.c_str());
        EXPECT_EQ(std::string(error.what()), message.substr(0, row.kept));
    }
    EXPECT_STREQ(Thunk::CallbackError(nullptr).what(), "");
}

}  // namespace
