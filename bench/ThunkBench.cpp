// What a call through each thunk class costs, next to a direct call through a member pointer.
// Prints nanoseconds per call; it asserts nothing, and its figures vary with the machine.
//
// The caller-cleanup classes write the caller's stack pointer and return address into their
// own trailer on every call and then execute it: a store into code that is about to run, which
// x86 processors answer with a pipeline flush. These figures show what that costs.
#include <chrono>
#include <cstdio>
#include <new>

#include <Thunk/Thunks.h>

namespace {

struct Adder {
    int total = 0;
    int __stdcall StdcallAdd(int a) { return total += a; }
    int __thiscall ThiscallAdd(int a) { return total += a; }
    int __cdecl CdeclAdd(int a) { return total += a; }
};

constexpr int Calls = 20000000;

template <class Function>
double NanosecondsPerCall(Function function)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Calls; ++i)
        function(1);
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / Calls;
}

// Keeps the compiler from seeing through the pointer and inlining the member.
template <class Pointer>
Pointer Opaque(Pointer pointer)
{
    __asm__ volatile("" : "+r"(pointer));
    return pointer;
}

template <class ThunkType, class Function, class Method>
double ThroughThunk(void* memory, Adder& adder, Method method)
{
    ThunkType* thunk = new (memory) ThunkType;
    thunk->SetObject(&adder);
    thunk->SetMethod(Thunk::MethodEntry(method));
    return NanosecondsPerCall(Opaque(reinterpret_cast<Function>(thunk)));
}

}  // namespace

int main()
{
    void* memory = Thunk::AllocateExecutable(4096);
    if (memory == nullptr)
        return 1;
    Adder adder;
    using Stdcall = int(__stdcall*)(int);
    using Cdecl = int(__cdecl*)(int);

    int (__thiscall Adder::*direct)(int) = Opaque(&Adder::ThiscallAdd);
    std::printf("%-34s %6.2f ns/call\n", "direct __thiscall member pointer",
                NanosecondsPerCall([&](int a) { return (adder.*direct)(a); }));
    std::printf("%-34s %6.2f ns/call\n", "Varrow (__stdcall member)",
                ThroughThunk<Thunk::Varrow, Stdcall>(memory, adder, &Adder::StdcallAdd));
    std::printf("%-34s %6.2f ns/call\n", "Kelvane (__thiscall member)",
                ThroughThunk<Thunk::Kelvane, Stdcall>(memory, adder, &Adder::ThiscallAdd));
    std::printf("%-34s %6.2f ns/call\n", "Ostrel (__cdecl member)",
                ThroughThunk<Thunk::Ostrel, Cdecl>(memory, adder, &Adder::CdeclAdd));
    std::printf("%-34s %6.2f ns/call\n", "Ostrel (__stdcall member)",
                ThroughThunk<Thunk::Ostrel, Cdecl>(memory, adder, &Adder::StdcallAdd));
    std::printf("%-34s %6.2f ns/call\n", "Pimbrel (__thiscall member)",
                ThroughThunk<Thunk::Pimbrel, Cdecl>(memory, adder, &Adder::ThiscallAdd));
    Thunk::FreeExecutable(memory);
    return adder.total == 0;  // uses the sum, so that no call is left out
}
