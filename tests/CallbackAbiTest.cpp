// Calls through Callback, bit for bit against direct calls of functions of the same signature:
// the hand-written table of signatures (AbiSignatures.h), each through every caller convention of
// the processor. Each row is checked as AbiTable.h checks one (as the generated table and the
// MSVC-mode program do too): called by compiled code and replayed by the assembly probe, which
// records the stack pointer, the registers that the convention keeps, the result where the
// convention puts it and what the target received.
#include <string>

#include <gtest/gtest.h>

#include "AbiSignatures.h"
#include "AbiTable.h"

void AbiReport(bool passed, const char* row, const char* what)
{
    if (!passed)
        ADD_FAILURE() << row << ": " << what;
}

namespace {

template <class Signature>
struct Row;

template <class R, class... A>
struct Row<R(A...)> {
    static void Check() { AbiTable::CheckEveryConvention<R, A...>(); }
};

// Rows are named by their place in the table; a row that fails reports its whole signature.
struct RowNames {
    template <class Signature>
    static std::string GetName(int index)
    {
        return "Row" + std::to_string(index);
    }
};

template <class List>
struct TypesOf;

template <class... Signatures>
struct TypesOf<AbiTable::SignatureList<Signatures...>> {
    using Types = ::testing::Types<Signatures...>;
};

template <class Signature>
class CallbackAbi : public ::testing::Test {};

TYPED_TEST_SUITE(CallbackAbi, TypesOf<AbiTable::HandWritten>::Types, RowNames);

TYPED_TEST(CallbackAbi, BehavesLikeADirectCallThroughEveryCallerConvention)
{
    Row<TypeParam>::Check();
}

}  // namespace
