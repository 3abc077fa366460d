// Uses the library as a project of its own would: one typed callback and, on x86, one of the
// exact classes. Prints "callback: 2", and on x86 "kelvane: 5".
#include <cstdio>

#include <Thunk/Callback.h>
#include <Thunk/Compiler.h>

struct Counter {
    int total = 0;
    int __thiscall Add(int step) { return total += step; }
};

#if THUNK_X86
#include <Thunk/Thunks.h>

THUNK_EXECUTABLE Thunk::Kelvane g_addThunk;

void UseKelvane()
{
    if (!Thunk::MakeStaticThunksExecutable())
        return;
    Counter counter;
    g_addThunk.SetObject(&counter);
    g_addThunk.SetMethod(Thunk::MethodEntry(&Counter::Add));
    auto add = reinterpret_cast<int(__stdcall*)(int)>(&g_addThunk);
    add(2);
    std::printf("kelvane: %d\n", add(3));
}
#else
void UseKelvane()
{
    // The exact classes are x86 code.
}
#endif

int main()
{
    Counter counter;
    Thunk::Callback<int __stdcall(int)> add(&counter, &Counter::Add);
    add.get()(1);
    std::printf("callback: %d\n", add.get()(1));
    UseKelvane();
    return 0;
}
