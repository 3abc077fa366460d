// See UnwindInfo.h. One frame description covers a whole region, because its rules depend only
// on the return address, never on where the thunk starts.
//
// When a member bound through the caller-cleanup thunk at T throws, the unwinder has stepped
// out of the member and holds its return address, EIP = T + 13, the trailer. There the thunk
// knows everything about its caller (see Ostrel.h, Pimbrel.h):
//
//   the caller's stack pointer   A = [T + 14]           = [EIP + 1]
//   the caller's return address  R = [T + 19] + T + 23  = [EIP + 6] + EIP + 10
//   the callee-saved registers   as the member left them: the entry stub and the trailer
//                                touch none of them
//
// R is a value, not a saved slot: the entry stub wrote over the caller's own copy. The trailer
// takes no stack of its own, so its frame has no stack address to be known by; libgcc tells
// frames apart by their canonical frame address (CFA), and a Pimbrel's member, entered 4 bytes
// below A, has A for its own: were A the trailer's CFA too, the unwinder would take the trailer
// for the caller that catches, and abort. So the trailer's CFA is its own address, T + 13,
// which no other live frame has (a thunk is never entered twice at once), and the caller's
// stack pointer is a rule of its own, for ESP. All rules are relative to register 8, the
// return address.
//
// Only a caller-cleanup member ever returns into a region. Still, the rule for R checks that
// EIP is the trailer of a thunk, one whose CALL reaches one of the two entry stubs, and gives 0
// otherwise: a frame without a return address, the end of the walk, as for the outermost
// frame of a thread.
//
// The unwinder looks a frame up by its return address minus one, so the description covers
// T + 12 for every T from `start` to `start + size - 23`. Every address it may then read, from
// EIP - 13 to EIP + 9, lies in the region.
#include "UnwindInfo.h"

#if THUNK_DWARF_UNWINDER

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <type_traits>

#include <Thunk/Ostrel.h>
#include <Thunk/Pimbrel.h>

#include "OperatingSystem.h"

// libgcc's registry for code that it did not load itself, as JIT compilers use it: `begin` is
// an .eh_frame image, its entries up to a zero length word, which must stay in place until it
// is deregistered.
extern "C" void __register_frame(void* begin);
extern "C" void __deregister_frame(void* begin);

namespace Thunk {
namespace UnwindInfo {
namespace {

// The DWARF encodings in use (DWARF 3, section 7; i386 register numbers from the System V ABI).
namespace Dwarf {
constexpr uint8_t CfaNop = 0x00;
constexpr uint8_t CfaDefCfa = 0x0C;         // uleb128 register, uleb128 offset
constexpr uint8_t CfaValExpression = 0x16;  // uleb128 register, uleb128 length, expression
constexpr uint8_t OpAddr = 0x03;            // pointer: push it
constexpr uint8_t OpDeref = 0x06;           // pop an address, push the word there
constexpr uint8_t OpConst1u = 0x08;         // byte: push it
constexpr uint8_t OpDup = 0x12;
constexpr uint8_t OpSwap = 0x16;
constexpr uint8_t OpMul = 0x1E;
constexpr uint8_t OpOr = 0x21;
constexpr uint8_t OpPlus = 0x22;
constexpr uint8_t OpEq = 0x29;                // 1 if the two on top are equal, else 0
constexpr uint8_t OpBreg8 = 0x78;             // sleb128 offset: push EIP + offset
constexpr uint8_t OpDerefSize = 0x94;         // byte size: pop an address, push what is there
constexpr uint8_t StackPointerRegister = 4;   // ESP
constexpr uint8_t ReturnAddressRegister = 8;  // EIP
}  // namespace Dwarf

using namespace Dwarf;
using detail::CallerCleanupCode;

// A signed LEB128 number of one byte, for a value from -64 to 63; every thunk offset is one.
constexpr uint8_t Sleb(int value)
{
    return uint8_t(value & 0x7F);
}
static_assert(sizeof(CallerCleanupCode) <= 64, "offsets within a thunk are one sleb128 byte");

// Offsets in the thunk, from the return address EIP = T + 13.
constexpr int Trailer = int(offsetof(CallerCleanupCode, m_movEsp));
constexpr uint8_t ToThunk = Sleb(0 - Trailer);
constexpr uint8_t ToStubDisplacement =
    Sleb(int(offsetof(CallerCleanupCode, m_stubDisplacement)) - Trailer);
constexpr uint8_t ToMethod = Sleb(int(offsetof(CallerCleanupCode, m_method)) - Trailer);
constexpr uint8_t ToSavedStack = Sleb(int(offsetof(CallerCleanupCode, m_savedStack)) - Trailer);
constexpr uint8_t ToReturnDisplacement =
    Sleb(int(offsetof(CallerCleanupCode, m_returnDisplacement)) - Trailer);
constexpr uint8_t ToThunkEnd = Sleb(int(sizeof(CallerCleanupCode)) - Trailer);

// The stack starts with the frame address on it; the result is what is on top at the end.
const uint8_t CallerReturnAddress[] = {
    OpBreg8, ToReturnDisplacement, OpDeref,  // R - (T + 23)
    OpBreg8, ToThunkEnd,           OpPlus,   // R
};
const uint8_t TimesCallOpcode[] = {
    OpBreg8, ToThunk, OpDerefSize, 1, OpConst1u, detail::Opcode::CallRel32, OpEq, OpMul,
};
const uint8_t CallTarget[] = {
    OpBreg8, ToStubDisplacement, OpDeref,  // EntryStub - (T + 5)
    OpBreg8, ToMethod,           OpPlus,   // where the thunk's CALL goes
    OpDup,
};

#pragma pack(push, 1)
// An .eh_frame image: one common information entry, whose rules hold at every trailer, one
// frame description entry for the region, and the end.
struct FrameDescription {
    void Construct(const void* start, size_t size)
    {
        cieLength = offsetof(FrameDescription, fdeLength) - offsetof(FrameDescription, cieId);
        cieId = 0;
        version = 1;
        augmentation = 0;
        codeAlignment = 1;
        dataAlignment = Sleb(-4);
        returnColumn = ReturnAddressRegister;

        defCfa = CfaDefCfa;
        cfaRegister = ReturnAddressRegister;
        cfaOffset = 0;

        espRule[0] = CfaValExpression;
        espRule[1] = StackPointerRegister;
        espRule[2] = sizeof espExpression;
        espExpression[0] = OpBreg8;
        espExpression[1] = ToSavedStack;
        espExpression[2] = OpDeref;

        returnRule[0] = CfaValExpression;
        returnRule[1] = ReturnAddressRegister;
        returnRule[2] =
            offsetof(FrameDescription, cieEnd) - offsetof(FrameDescription, callerReturn);
        memcpy(callerReturn, CallerReturnAddress, sizeof callerReturn);
        memcpy(timesCallOpcode, TimesCallOpcode, sizeof timesCallOpcode);
        memcpy(callTarget, CallTarget, sizeof callTarget);
        addrOstrel = OpAddr;
        ostrelStub = uint32_t(reinterpret_cast<uintptr_t>(&Ostrel::EntryStub));
        eqSwap[0] = OpEq;
        eqSwap[1] = OpSwap;
        addrPimbrel = OpAddr;
        pimbrelStub = uint32_t(reinterpret_cast<uintptr_t>(&Pimbrel::EntryStub));
        eqOrMul[0] = OpEq;
        eqOrMul[1] = OpOr;
        eqOrMul[2] = OpMul;
        memset(cieEnd, CfaNop, sizeof cieEnd);

        fdeLength = sizeof(FrameDescription) - offsetof(FrameDescription, ciePointer) - sizeof end;
        ciePointer = offsetof(FrameDescription, ciePointer);
        pcBegin = uint32_t(reinterpret_cast<uintptr_t>(start)) + Trailer - 1;
        pcRange = uint32_t(size - sizeof(CallerCleanupCode) + 1);
        end = 0;
    }

    // ---- The common information entry.
    uint32_t cieLength;     // the bytes after this word, up to fdeLength
    uint32_t cieId;         // 0: this entry is a CIE
    uint8_t version;        // 1
    uint8_t augmentation;   // "": no augmentation; the FDE's addresses are absolute
    uint8_t codeAlignment;  // uleb128 1
    uint8_t dataAlignment;  // sleb128 -4
    uint8_t returnColumn;   // 8: the return address is EIP's column
    // The trailer's CFA: its own address.
    uint8_t defCfa;       // DW_CFA_def_cfa
    uint8_t cfaRegister;  //   8
    uint8_t cfaOffset;    //   0
    // The caller's stack pointer, A = [EIP + 1].
    uint8_t espRule[3];        // DW_CFA_val_expression, 4, 3:
    uint8_t espExpression[3];  //   breg8 1; deref
    // The caller's return address, R = [EIP + 6] + EIP + 10, or 0 where EIP is no trailer.
    uint8_t returnRule[3];       // DW_CFA_val_expression, 8, the bytes up to cieEnd:
    uint8_t callerReturn[6];     //   breg8 6; deref; breg8 10; plus
    uint8_t timesCallOpcode[8];  //   breg8 -13; deref_size 1; const1u E8; eq; mul: times [T] == E8
    uint8_t callTarget[7];       //   breg8 -12; deref; breg8 -8; plus; dup: T + 5 + [T + 1]
    uint8_t addrOstrel;          //   addr
    uint32_t ostrelStub;         //     Ostrel::EntryStub
    uint8_t eqSwap[2];           //   eq; swap
    uint8_t addrPimbrel;         //   addr
    uint32_t pimbrelStub;        //     Pimbrel::EntryStub
    uint8_t eqOrMul[3];          //   eq; or; mul: times (the CALL reaches an entry stub)
    uint8_t cieEnd[3];           // DW_CFA_nop to a multiple of four bytes

    // ---- The frame description entry: the region.
    uint32_t fdeLength;   // the bytes after this word, up to `end`
    uint32_t ciePointer;  // the distance from this word back to the CIE
    uint32_t pcBegin;     // start + 12: a thunk at `start` is looked up at T + 12
    uint32_t pcRange;     // size - 22: ... and one that ends at start + size, too
    uint32_t end;         // 0: no more entries
};
#pragma pack(pop)

static_assert(offsetof(FrameDescription, defCfa) == 13, "");
static_assert(offsetof(FrameDescription, espRule) == 16, "");
static_assert(offsetof(FrameDescription, returnRule) == 22, "");
static_assert(offsetof(FrameDescription, ostrelStub) == 47, "");
static_assert(offsetof(FrameDescription, pimbrelStub) == 54, "");
static_assert(offsetof(FrameDescription, fdeLength) == 64, "entries are word-aligned");
static_assert(offsetof(FrameDescription, ciePointer) == 68, "");
static_assert(sizeof(FrameDescription) == 84, "FrameDescription must be packed");
static_assert(offsetof(FrameDescription, cieEnd) - offsetof(FrameDescription, callerReturn) < 128,
              "the length of the return address rule is one uleb128 byte");

// A described region. The description comes first, so that it is word-aligned.
struct Described {
    FrameDescription description;
    const void* start;
    Described* next;
};

// Every described region. The list is short: one region for the static thunks and one for each
// live allocation.
//
// It lives as long as the process: no constructor runs before its first use and no destructor
// at exit, so a member bound through a caller-cleanup thunk may throw from a static destructor,
// an atexit handler or a thread that still runs while the program ends, in whatever order those
// come. The descriptions stay registered until the process is gone, as libgcc keeps those of
// the program's own code until its very last atexit handler. A DLL that links the library and
// is unloaded leaves its descriptions registered too: with libgcc linked in statically (as
// MinGW's -static does) the unwinder that holds them is the DLL's own and goes with it, leaving
// only their few bytes on the heap; with libgcc's own DLL they stay in its list, and cover the
// addresses where the unloaded DLL's ".thunks" section was.
class Registry {
public:
    bool Describe(const void* start, size_t size)
    {
        System::Locked locked(m_lock);
        if (Find(start) != nullptr)
            return true;
        Described* described = new (std::nothrow) Described;
        if (described == nullptr)
            return false;
        described->description.Construct(start, size);
        described->start = start;
        __register_frame(&described->description);
        described->next = m_first;
        m_first = described;
        return true;
    }

    void Forget(const void* start)
    {
        System::Locked locked(m_lock);
        Described** link = Find(start);
        if (link == nullptr)
            return;
        Described* described = *link;
        *link = described->next;
        __deregister_frame(&described->description);
        delete described;
    }

private:
    Described** Find(const void* start)
    {
        for (Described** link = &m_first; *link != nullptr; link = &(*link)->next) {
            if ((*link)->start == start)
                return link;
        }
        return nullptr;
    }

    System::Lock m_lock;  // zero: unlocked
    Described* m_first;
};

// Zero-initialized static storage: an unlocked lock and an empty list.
Registry g_registry;
static_assert(std::is_trivially_default_constructible_v<Registry> &&
                  std::is_trivially_destructible_v<Registry>,
              "the registry must be there before any static constructor and after every "
              "static destructor");

}  // namespace

bool DescribeRegion(const void* start, size_t size)
{
    if (size < sizeof(CallerCleanupCode))
        return true;  // no thunk fits, nothing to describe
    return g_registry.Describe(start, size);
}

void ForgetRegion(const void* start)
{
    g_registry.Forget(start);
}

}  // namespace UnwindInfo
}  // namespace Thunk

#endif
