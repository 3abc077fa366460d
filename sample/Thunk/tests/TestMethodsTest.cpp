// The demonstration class (::Test, not GoogleTest's testing::Test) called directly, for the cases
// that the demonstration run does not reach. Built once for each member convention.
#include <climits>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Test.h"

namespace {

// What a call printed and what it returned, as text.
struct Outcome {
    std::string printed;
    std::string result;
};

// Swaps the buffer behind std::cout for the length of the call, so whatever the call prints lands
// in a string instead of on the console.
Outcome Capture(const std::function<std::string()>& call)
{
    std::ostringstream captured;
    std::streambuf* const original = std::cout.rdbuf(captured.rdbuf());
    const std::string result = call();
    // The original buffer must be back before `captured` is destroyed, or std::cout would go on
    // writing to a dead buffer.
    std::cout.rdbuf(original);
    return {captured.str(), result};
}

template <class Value>
std::string Text(const Value& value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Hides the two forms of Fun4 from the tests. In the form with an explicit result, the check is
// also the call: it fills `bundle` and verifies that the address passed in comes back.
Bundle CallFun4(::Test& test, char c, short s, long l, double d)
{
#if defined(_MSC_VER)
    return test.Fun4(c, s, l, d);
#else
    Bundle bundle{};
    EXPECT_EQ(test.Fun4(&bundle, c, s, l, d), &bundle);
    return bundle;
#endif
}

TEST(TestMethods, PrintAndReturnWhatTheirArgumentsAndStateGive)
{
    // One call on a new object: `v` is its initial m_v, `printed` the exact text expected on
    // std::cout, and `result` the returned value as Text gives it.
    struct Row {
        const char* what;
        int v;
        std::function<std::string(::Test&)> call;
        const char* printed;
        const char* result;
    };
    const Row rows[] = {
        {"a negative argument", 4, [](::Test& t) { return Text(t.Fun2(-1, 0, 0)); },
         "obj1.Fun2(-1,0,0); this->m_v=4\n4+-1+0+0=3\nafter calling m_v=4\n", "3"},
        {"Fun3 with the value m_v holds", 4,
         [](::Test& t) {
             t.Fun3(4);
             // Fun3 returns nothing, so an empty string stands for its result.
             return std::string();
         },
         "obj1.Fun3(4); m_v=4\nafter calling m_v=4\n\n", ""},
        {"a Fun1 result of a million", 4, [](::Test& t) { return Text(t.Fun1(500000, 0)); },
         "obj1.Fun1(500000,0); this->m_v=4\n4*1+500000*2+0*3=1e+06\nafter calling m_v=4\n",
         "1e+06"},
        {"a Bundle with a negative short", 9,
         [](::Test& t) { return Text(CallFun4(t, 'a', -7, -2, 0.5)); }, "",
         "char = a short = -7 int = 9 long  = -2 double = 0.5"},
        {"a product beyond 32 bits wraps around", 4,
         [](::Test& t) { return Text(t.Fun5(INT_MAX)); },
         "obj1.Fun5(2147483647); this->m_v=4\n4*2147483647=-4\nafter calling m_v=4\n", "-4"},
        {"a sum beyond 32 bits wraps around", 1,
         [](::Test& t) { return Text(t.Fun2(INT_MAX, 0, 0)); },
         "obj1.Fun2(2147483647,0,0); this->m_v=1\n1+2147483647+0+0=-2147483648\n"
         "after calling m_v=1\n",
         "-2147483648"},
    };
    for (const Row& row : rows) {
        // Adds the row's description to a failure message, since the checks below are the same
        // lines for every row.
        SCOPED_TRACE(row.what);
        ::Test test("obj1", row.v);
        const Outcome outcome = Capture([&] { return row.call(test); });
        EXPECT_EQ(outcome.printed, row.printed);
        EXPECT_EQ(outcome.result, row.result);
    }
}

TEST(TestMethods, Fun3ChangesTheStateThatLaterCallsSee)
{
    ::Test test("obj1", 4);
    // Captured just to keep Fun3's text off the console; the outcome is dropped.
    Capture([&] {
        test.Fun3(-326);
        return std::string();
    });
    // -326 * 2 = -652 shows that Fun5 reads the m_v Fun3 stored, not the initial 4; Fun4 below
    // must then give -326 as the Bundle's int.
    EXPECT_EQ(Capture([&] { return Text(test.Fun5(2)); }).result, "-652");
    EXPECT_EQ(Text(CallFun4(test, 'i', 1, 2, 2.2)),
              "char = i short = 1 int = -326 long  = 2 double = 2.2");
}

}  // namespace
