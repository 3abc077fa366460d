// Chunks of trampolines written at run time: each chunk is one allocation of pages, the code
// first and the slots behind it. The code pages are written while they are only readable and
// writable, then sealed read+execute before any trampoline in them is handed out; the slot pages
// are never executable.
#include <string.h>

#include <new>

#include "CallbackPool.h"
#include "OperatingSystem.h"
#include "Trampolines.h"

namespace Thunk {
namespace detail {
namespace {

// Trampolines per chunk. The last one serves no slot: the room of its slot holds the chunk's
// own header.
constexpr size_t ChunkPositions = 4096;
constexpr size_t PageBytes = 4096;

static_assert(sizeof(TrampolineChunk) <= sizeof(CallbackSlot), "the header takes one slot's room");

}  // namespace

const char* const NoChunkMessage = "Thunk::Callback: no memory for more trampolines";

template <Handoff H>
TrampolineChunk* NewChunk()
{
    using Code = typename TrampolineShape<H>::Code;
    constexpr size_t codeBytes = ChunkPositions * sizeof(Code);
    static_assert(codeBytes % PageBytes == 0, "the code fills whole pages, which are sealed");
    constexpr size_t slotBytes = ChunkPositions * sizeof(CallbackSlot);

    auto* pages = static_cast<unsigned char*>(System::AllocatePages(codeBytes + slotBytes));
    if (pages == nullptr)
        return nullptr;
    constexpr size_t count = ChunkPositions - 1;
    CallbackSlot* slots = reinterpret_cast<CallbackSlot*>(pages + codeBytes);
    for (size_t i = 0; i < count; ++i) {
        MakeFree<H>(*::new (static_cast<void*>(slots + i)) CallbackSlot);
        ::new (static_cast<void*>(pages + i * sizeof(Code))) Code(slots[i]);
    }
    memset(pages + count * sizeof(Code), Opcode::UnusedCode, sizeof(Code));
    if (!System::SealAsCode(pages, codeBytes)) {
        System::FreePages(pages);
        return nullptr;
    }
    return ::new (static_cast<void*>(slots + count))
        TrampolineChunk{slots, pages, count, sizeof(Code), nullptr};
}

#define THUNK_CHUNKS_OF(Name) template TrampolineChunk* NewChunk<Handoff::Name>();
THUNK_HANDOFFS(THUNK_CHUNKS_OF)
#undef THUNK_CHUNKS_OF

}  // namespace detail
}  // namespace Thunk
