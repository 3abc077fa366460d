// The demonstration driver: binds the five methods of one Test object to a thunk in turn, calls
// each through a plain function pointer, copies the thunk and calls through the copy.
//
// The build chooses the thunk class (DEMO_THUNK), the convention of the function pointers
// (DEMO_FUNCTION_CONVENTION) and that of the members (DEMO_MEMBER_CONVENTION), with the names of
// both conventions as text (DEMO_FUNCTION_CONVENTION_NAME, DEMO_MEMBER_CONVENTION_NAME).
#include <cstdlib>
#include <iostream>
#include <string>
#include <typeinfo>

#include <Thunk/Thunks.h>

#include "ReadableName.h"
#include "Test.h"

#if !defined(DEMO_THUNK) || !defined(DEMO_FUNCTION_CONVENTION) || \
    !defined(DEMO_FUNCTION_CONVENTION_NAME) || !defined(DEMO_MEMBER_CONVENTION_NAME)
#error "the build defines the thunk class and both conventions"
#endif

using DemoThunk = DEMO_THUNK;

THUNK_EXECUTABLE DemoThunk thunk1;
THUNK_EXECUTABLE DemoThunk thunk2;

double(DEMO_FUNCTION_CONVENTION* pfn1)(int, int);
int(DEMO_FUNCTION_CONVENTION* pfn2)(int, int, int);
void(DEMO_FUNCTION_CONVENTION* pfn3)(int);
Bundle(DEMO_FUNCTION_CONVENTION* pfn4)(char, short, long, double);
int(DEMO_FUNCTION_CONVENTION* pfn5)(int);

// The address of a thunk, as a function pointer of the type of `pointer`.
template <class Function>
void Point(Function& pointer, DemoThunk& thunk)
{
    pointer = reinterpret_cast<Function>(&thunk);
}

int main()
{
    // Without it the first call through a thunk would fault: say so instead.
    if (!Thunk::MakeStaticThunksExecutable()) {
        std::cerr << "the thunks' storage cannot be made executable" << std::endl;
        return 1;
    }

    std::cout << "C Style Functions " << DEMO_FUNCTION_CONVENTION_NAME << std::endl;
    std::cout << "C++ Method " << DEMO_MEMBER_CONVENTION_NAME << std::endl;
    std::cout << ReadableName(typeid(DemoThunk)) << " ,size = " << sizeof(DemoThunk) << std::endl
              << std::endl;

    Test obj1("obj1", 4);
    thunk1.SetObject(&obj1);

    thunk1.SetMethod(Thunk::MethodEntry(&Test::Fun1));
    Point(pfn1, thunk1);
    const double result1 = pfn1(2, 3);
    std::cout << "result = " << result1 << std::endl << std::endl;

    thunk1.SetMethod(Thunk::MethodEntry(&Test::Fun2));
    Point(pfn2, thunk1);
    const int result2 = pfn2(7, 8, 6);
    std::cout << "result = " << result2 << std::endl << std::endl;

    thunk1.SetMethod(Thunk::MethodEntry(&Test::Fun3));
    Point(pfn3, thunk1);
    pfn3(326);

    thunk1.SetMethod(Thunk::MethodEntry(&Test::Fun4));
    Point(pfn4, thunk1);
    const Bundle result4 = pfn4('i', 1, 2, 2.2);
    std::cout << "result = " << result4 << std::endl << std::endl;

    thunk1.SetMethod(Thunk::MethodEntry(&Test::Fun5));
    Point(pfn5, thunk1);
    const int result5 = pfn5(15);
    std::cout << "result = " << result5 << std::endl << std::endl;

    std::cout << std::endl;

    std::cout << "operator =, ";
    thunk2 = thunk1;
    std::cout << (thunk1 == thunk2 ? " operator == :both OK" : " operator == :failed") << std::endl;

    Point(pfn5, thunk2);
    const int result5Copy = pfn5(12);
    std::cout << "result = " << result5Copy << std::endl << std::endl;

    std::system("pause");
    return 0;
}
