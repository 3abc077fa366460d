// Control Flow Guard. A program linked with /guard:cf (its command line says --guard-cf) lets an
// indirect call reach only the addresses in its image's guard function table, or memory that
// the process made executable at run time (all of which the guard takes as valid). A fixed pool
// lies in the image: every trampoline that it hands out must be in the table, and no other
// address of the pool, or a call through a callback's pointer ends the process on a system that
// enforces the guard. Wine does not, so the program reads the table from its own image and
// holds every trampoline of both handoffs against it. Dynamic trampolines must lie outside the
// image. A program linked without the guard has no such table.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <windows.h>

#include <algorithm>

#include <Thunk/Callback.h>

#include "../Handoffs.h"
#include "../Number.h"
#include "Freestanding.h"
#include "LoadConfig.h"

namespace {

using Thunk::detail::Handoff;

// A signature of each handoff on every processor.
using InRegister = int __cdecl(int);
using ThroughThreadWord = Number __cdecl(Number);
static_assert(HandoffOf<InRegister>() == Handoff::Register, "");
static_assert(HandoffOf<ThroughThreadWord>() == Handoff::Thread, "");

// The fixed pool's trampolines lie one after the other, one shape's size apart.
#if THUNK_ARM64
constexpr DWORD RegisterTrampolineBytes = 32;
constexpr DWORD ThreadTrampolineBytes = 48;
#else
constexpr DWORD RegisterTrampolineBytes = 16;
constexpr DWORD ThreadTrampolineBytes = 32;
#endif

const unsigned char* Image()
{
    return reinterpret_cast<const unsigned char*>(GetModuleHandleA(nullptr));
}

const IMAGE_NT_HEADERS* Headers()
{
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Image());
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(Image() + dos->e_lfanew);
}

DWORD RvaOf(const void* address)
{
    return DWORD(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(Image()));
}

// The guard function table: RVAs in ascending order, each followed by as many bytes of flags as
// GuardFlags says.
struct GuardTable {
    const unsigned char* entries;
    size_t count;
    size_t entryBytes;

    DWORD Rva(size_t i) const
    {
        DWORD rva;
        memcpy(&rva, entries + i * entryBytes, sizeof rva);
        return rva;
    }

    // The index of the first entry at or above `rva`.
    size_t LowerBound(DWORD rva) const
    {
        size_t low = 0;
        size_t high = count;
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (Rva(middle) < rva)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    bool Lists(DWORD rva) const
    {
        const size_t i = LowerBound(rva);
        return i < count && Rva(i) == rva;
    }

    size_t EntriesWithin(DWORD begin, DWORD end) const
    {
        return LowerBound(end) - LowerBound(begin);
    }
};

template <class Signature>
Signature* Take(Thunk::Callback<Signature>& callback, int i)
{
    callback = Thunk::Callback<Signature>([i](int a) { return a + i; });
    return callback.get();
}

// Takes every trampoline of the fixed pool of one handoff and holds them against the table.
template <class Signature>
void CheckFixedPool(const GuardTable& table, const char* handoff, DWORD trampolineBytes)
{
    constexpr size_t Count = FIXED_POOL_TRAMPOLINES;
    using Callback = Thunk::Callback<Signature>;
    Callback* callbacks = new Callback[Count];
    DWORD* rvas = new DWORD[Count];
    for (size_t i = 0; i < Count; ++i)
        rvas[i] = RvaOf(reinterpret_cast<const void*>(Take(callbacks[i], int(i))));
    Check(callbacks[Count - 1].get()(1) == int(Count), "guard", handoff, "the last call's result");
    delete[] callbacks;

    // (A comparator of its own: libc++ keeps std::sort of integers in its library, which this
    // program does not link.)
    std::sort(rvas, rvas + Count, [](DWORD a, DWORD b) { return a < b; });
    bool adjacent = true;
    for (size_t i = 1; i < Count; ++i)
        adjacent = adjacent && rvas[i] - rvas[i - 1] == trampolineBytes;
    size_t listed = 0;
    for (size_t i = 0; i < Count; ++i)
        listed += table.Lists(rvas[i]) ? 1 : 0;
    const size_t inPool = table.EntriesWithin(rvas[0], rvas[Count - 1] + trampolineBytes);
    delete[] rvas;

    Print("guard: ");
    Print(handoff);
    Print(": ");
    PrintNumber(unsigned(listed));
    Print(" of ");
    PrintNumber(unsigned(Count));
    Print(" trampolines in the guard table, ");
    PrintNumber(unsigned(inPool - listed));
    Print(" other entries in the pool\n");
    Check(adjacent, "guard", handoff, "the pool's trampolines one after the other");
    Check(listed == Count, "guard", handoff, "every trampoline of the pool in the guard table");
    Check(inPool == listed, "guard", handoff, "no other address of the pool in the guard table");
}

// Dynamic trampolines: outside the image, where the table has nothing.
template <class Signature>
void CheckDynamic(const GuardTable& table, const char* handoff)
{
    Thunk::Callback<Signature> callback;
    const DWORD rva = RvaOf(reinterpret_cast<const void*>(Take(callback, 1)));
    Check(rva >= Headers()->OptionalHeader.SizeOfImage, "guard", handoff,
          "a dynamic trampoline outside the image");
    Check(table.count == 0 || table.Rva(table.count - 1) < Headers()->OptionalHeader.SizeOfImage,
          "guard", handoff, "the table within the image");
    Check(callback.get()(2) == 3, "guard", handoff, "the call's result");
}

}  // namespace

void CheckGuard()
{
    const char* commandLine = GetCommandLineA();
    const bool guarded = strstr(commandLine, "--guard-cf") != nullptr;
    const bool fixedPool = strstr(commandLine, "--fixed-pool") != nullptr;
    const IMAGE_NT_HEADERS* headers = Headers();
    const bool marked = (headers->OptionalHeader.DllCharacteristics & DllCharacteristicsGuard) != 0;
    const IMAGE_DATA_DIRECTORY& directory =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    if (!guarded) {
        Check(!marked && directory.VirtualAddress == 0, "guard", "image",
              "no guard without /guard:cf");
        return;
    }
    Check(marked, "guard", "image", "marked as guarded");
    if (directory.VirtualAddress == 0 || directory.Size < sizeof(LoadConfig)) {
        Check(false, "guard", "image", "a load configuration with the guard's fields");
        return;
    }
    const auto* config = reinterpret_cast<const LoadConfig*>(Image() + directory.VirtualAddress);
    const DWORD flags = config->guardFlags;
    Check((flags & GuardInstrumented) != 0 && (flags & GuardFunctionTablePresent) != 0, "guard",
          "image", "instrumented, with a function table");
    const GuardTable table = {reinterpret_cast<const unsigned char*>(config->guardFunctionTable),
                              size_t(config->guardFunctionCount),
                              4 + (flags >> GuardEntryExtraBytesShift)};
    bool ascending = true;
    for (size_t i = 1; i < table.count; ++i)
        ascending = ascending && table.Rva(i - 1) < table.Rva(i);
    Print("guard: the table lists ");
    PrintNumber(unsigned(table.count));
    Print(" targets\n");
    Check(table.count != 0 && ascending, "guard", "table", "RVAs in ascending order");
    Check(table.Lists(RvaOf(reinterpret_cast<const void*>(&CheckGuard))), "guard", "table",
          "lists a function of the program whose address is taken");

    if (fixedPool) {
        CheckFixedPool<InRegister>(table, "register handoff", RegisterTrampolineBytes);
        CheckFixedPool<ThroughThreadWord>(table, "thread handoff", ThreadTrampolineBytes);
    } else {
        CheckDynamic<InRegister>(table, "register handoff");
        CheckDynamic<ThroughThreadWord>(table, "thread handoff");
    }
}
