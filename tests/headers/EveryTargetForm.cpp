// Every public header, and Callback with every form of target, compiled with the warnings that a
// strict consumer turns on (see CMakeLists.txt): the headers must not add one to a consumer's
// build, nor a heavy standard header that they do not need. Nothing here runs; what the compiler
// instantiates is what counts, so every form is bound (which instantiates its adapter) in a
// function that the object file keeps.
#include <Thunk/Callback.h>
#include <Thunk/Compiler.h>
#include <Thunk/ExecutableMemory.h>
#if THUNK_X86
#include <Thunk/Thunks.h>
#endif

// By the include guards of MinGW's, Clang's, Wine's and Microsoft's headers, and of libstdc++'s,
// libc++'s and Microsoft's standard libraries. <intrin.h> alone takes longer to compile than the
// rest of the library's headers together.
#if defined(__INTRIN_H_) || defined(__INTRIN_H) || defined(_INC_INTRIN)
#error "the public headers include <intrin.h>"
#endif
#if defined(_GLIBCXX_STDEXCEPT) || defined(_LIBCPP_STDEXCEPT) || defined(_STDEXCEPT_)
#error "the public headers include <stdexcept>"
#endif
#if defined(_GLIBCXX_STRING) || defined(_LIBCPP_STRING) || defined(_STRING_)
#error "the public headers include <string>"
#endif

#include <functional>
#include <utility>

namespace Warnings {

int Twice(int value)
{
    return 2 * value;
}

void Ignore(int) noexcept {}

struct Counter {
    int __cdecl AddCdecl(int step) { return total += step; }
    int __stdcall AddStdcall(int step) { return total += step; }
    int __thiscall AddThiscall(int step) { return total += step; }
    int __fastcall AddFastcall(int step) { return total += step; }
    int Peek(int step) const { return total + step; }
    virtual int Virtual(int step) { return total - step; }
    void Reset() noexcept { total = 0; }
    virtual ~Counter() = default;
    int total = 0;
};

struct Second {
    virtual ~Second() = default;
    int Offset(int value) { return value + offset; }
    int offset = 3;
};

// A member of a second base: the pointer carries an adjustment of `this`.
struct Both : Counter, Second {};

struct Doubler {
    int operator()(int value) const { return 2 * value; }
};

// Larger than the slot's storage, so that it lives on the heap.
struct Large {
    int operator()(int value) const { return value + words[0] + words[7]; }
    int words[16] = {};
};

// A record result and parameters of every width: the thread handoff, and on x86 the adapter
// that reads its caller's arguments itself.
struct Record {
    int a;
    short b;
    char c;
};

Record MakeRecord(char c, short b, long long a, double d, const char* text, int& out)
{
    out = static_cast<int>(d) + text[0];
    return {static_cast<int>(a), b, c};
}

using Unary = int __cdecl(int);

// Clang 14 for x86 MinGW does not match a pointer to a __cdecl member against `T Class::*`, so
// libstdc++'s std::is_member_function_pointer is false for one, and Callback refuses it; MinGW's
// GCC and clang-cl (whose libc++ asks the compiler itself) do not share the fault.
#if THUNK_X86 && defined(__clang__) && !THUNK_MSVC
#define CDECL_MEMBERS 0
#else
#define CDECL_MEMBERS 1
#endif

// Keeps each pointer so that nothing is optimized away before it is compiled.
void (*volatile g_keep)(const void*);

template <class Signature>
void Keep(const Thunk::Callback<Signature>& callback)
{
    g_keep(reinterpret_cast<const void*>(callback.get()));
}

void EveryTargetForm(Counter& counter, Both& both)
{
    Keep(Thunk::Callback<Unary>(Twice));   // a function by name
    Keep(Thunk::Callback<Unary>(&Twice));  // by address
    Unary* pointer = &Twice;
    Keep(Thunk::Callback<int __stdcall(int)>(pointer));
    Keep(Thunk::Callback<Unary>([](int value) { return value + 1; }));
    int captured = 5;
    Keep(Thunk::Callback<Unary>([&captured](int value) { return captured += value; }));
    Keep(Thunk::Callback<Unary>([count = 0](int value) mutable { return count += value; }));
    Keep(Thunk::Callback<Unary>(Doubler()));
    const Doubler doubler;
    Keep(Thunk::Callback<Unary>(doubler));
    Keep(Thunk::Callback<Unary>(Large()));
    Keep(Thunk::Callback<Unary>(std::function<int(int)>(Twice)));

#if CDECL_MEMBERS
    Keep(Thunk::Callback<Unary>(&counter, &Counter::AddCdecl));
    Keep(Thunk::Callback<Unary>(&counter, Thunk::Method<&Counter::AddCdecl>));
#endif
    Keep(Thunk::Callback<int __stdcall(int)>(&counter, &Counter::AddStdcall));
    Keep(Thunk::Callback<Unary>(&counter, &Counter::AddThiscall));
    Keep(Thunk::Callback<int __fastcall(int)>(&counter, &Counter::AddFastcall));
    const Counter& constCounter = counter;
    Keep(Thunk::Callback<Unary>(&constCounter, &Counter::Peek));
    Keep(Thunk::Callback<Unary>(&counter, &Counter::Virtual));
    Keep(Thunk::Callback<Unary>(&both, &Both::Offset));
    Keep(Thunk::Callback<int __stdcall(int)>(&both, Thunk::Method<&Both::Offset>));

    Keep(Thunk::Callback<void __cdecl(int) noexcept>(Ignore));
    Keep(Thunk::Callback<int __stdcall(int) noexcept>([](int value) noexcept { return -value; }));
    Keep(Thunk::Callback<void __cdecl() noexcept>(&counter, &Counter::Reset));
    Keep(Thunk::Callback<void __stdcall() noexcept>(&counter, Thunk::Method<&Counter::Reset>));

    using Wide = Record __cdecl(char, short, long long, double, const char*, int&);
    Keep(Thunk::Callback<Wide>(MakeRecord));
    Keep(Thunk::Callback<Record __stdcall(char, short, long long, double, const char*, int&)>(
        &MakeRecord));
    Keep(Thunk::Callback<int __cdecl(char, short, long long, double, const char*, int&)>(
        [](char c, short b, long long a, double d, const char* text, int& out) {
            out = c + b;
            return static_cast<int>(a) + static_cast<int>(d) + text[0];
        }));
    Keep(Thunk::Callback<double __fastcall(double, float, int, int, int, int, int, int, int)>(
        [](double d, float f, int, int, int, int, int, int, int last) { return d + f + last; }));

    Thunk::Callback<Unary> moved(Twice);
    Thunk::Callback<Unary> target(std::move(moved));
    target = std::move(moved);
    Keep(target);
    static_cast<void>(static_cast<bool>(target));

    try {
        Keep(Thunk::Callback<Unary>(static_cast<Unary*>(nullptr)));
    } catch (const Thunk::CallbackError& error) {
        g_keep(error.what());
    }
}

#if THUNK_X86
THUNK_EXECUTABLE Thunk::Varrow g_varrow;
THUNK_EXECUTABLE Thunk::Kelvane g_kelvane;
THUNK_EXECUTABLE Thunk::Ostrel g_ostrel;
THUNK_EXECUTABLE Thunk::Pimbrel g_pimbrel;

void TheExactClasses(Counter& counter)
{
    if (!Thunk::MakeStaticThunksExecutable())
        return;
    g_varrow.SetObject(&counter);
    g_varrow.SetMethod(Thunk::MethodEntry(&Counter::AddStdcall));
    g_kelvane.SetObject(&counter);
    g_kelvane.SetMethod(Thunk::MethodEntry(&Counter::AddThiscall));
    g_ostrel.SetObject(&counter);
#if CDECL_MEMBERS
    g_ostrel.SetMethod(Thunk::MethodEntry(&Counter::AddCdecl));
#endif
    g_pimbrel.SetObject(&counter);
    g_pimbrel.SetMethod(Thunk::MethodEntry(&Counter::AddThiscall));
    void* memory = Thunk::AllocateExecutable(4096);
    Thunk::FreeExecutable(memory);
}
#endif

}  // namespace Warnings
