// Chunks of trampolines written at run time.
//
// A chunk is one reservation of address space, made of 64 KiB blocks (the allocation
// granularity, to which every reservation is aligned): one block of trampolines, then blocks of
// slots, each of which starts with a header in the room of one slot. Trampoline i reads slot i.
// Nothing is committed until it is needed: pages of slots are committed read+write as
// positions are handed out, and pages of code are committed read+write, written, and sealed
// read+execute for good before any trampoline in them is handed out; a sealed page is never
// written again, and no page is ever writable and executable. Both grow by doubling, so that a
// chunk takes few calls of the system, and the first callback commits one page of each.
//
// The header of a slot block holds the trampoline of its first slot, so the trampoline of any
// slot is found from the slot's address alone: its block is the address rounded down to 64 KiB.
// The first block's header holds the chunk's own state as well.
#include <string.h>

#include <new>

#include "CallbackPool.h"
#include "OperatingSystem.h"
#include "Trampolines.h"

namespace Thunk {
namespace detail {
namespace {

constexpr size_t BlockBytes = System::ReservationBytes;
constexpr size_t PageBytes = System::PageBytes;

// The bytes of the whole pages that `bytes` take.
constexpr size_t PagesFor(size_t bytes)
{
    return (bytes + PageBytes - 1) / PageBytes * PageBytes;
}

template <Handoff H>
struct Geometry {
    using Code = typename TrampolineShape<H>::Code;
    static constexpr size_t Stride = sizeof(Code);
    static constexpr size_t TrampolinesPerBlock = BlockBytes / Stride;
    static constexpr size_t SlotsPerBlock = BlockBytes / sizeof(CallbackSlot) - 1;
    static constexpr size_t SlotBlocks =
        TrampolinesPerBlock / SlotsPerBlock > 0 ? TrampolinesPerBlock / SlotsPerBlock : 1;
    static constexpr size_t Positions = TrampolinesPerBlock < SlotBlocks * SlotsPerBlock
                                            ? TrampolinesPerBlock
                                            : SlotBlocks * SlotsPerBlock;
    static constexpr size_t ChunkBytes = BlockBytes * (1 + SlotBlocks);
    static constexpr size_t CodeBytes = PagesFor(Positions * Stride);
    static constexpr size_t SlotBytes = SlotBlocks * BlockBytes;

    static_assert(ChunkBytes % System::ReservationBytes == 0,
                  "a chunk is a whole number of the system's allocation granules");
    static_assert(PageBytes % Stride == 0, "a page holds whole trampolines, each sealed once");
    static_assert(Stride % 16 == 0, "every entry lies on 16 bytes, as CFG marks call targets");
};

// The start of a slot block.
struct SlotBlockHeader {
    const unsigned char* code;  // the trampoline of the block's first slot
};

// The start of a chunk's first slot block: its state, changed with the pool's lock held.
struct ChunkHeader {
    SlotBlockHeader block;
    ChunkHeader* older;  // the chunk made before this one, for the same handoff
    unsigned char* base;
    uint32_t handedOut;    // positions that TakeFresh gave
    uint32_t slotsFree;    // positions whose slot is committed and free
    uint32_t slotBytes;    // committed bytes of the slot blocks, from their start
    uint32_t codeBytes;    // committed and written bytes of the code block, from its start
    uint32_t sealedBytes;  // of those, the sealed ones: all but after a seal that failed
};

static_assert(sizeof(ChunkHeader) <= sizeof(CallbackSlot), "the header takes one slot's room");

template <Handoff H>
ChunkHeader* g_newest;

template <Handoff H>
unsigned char* SlotBlockAt(unsigned char* base, size_t block)
{
    return base + BlockBytes * (1 + block);
}

template <Handoff H>
CallbackSlot* SlotAt(unsigned char* base, size_t position)
{
    using G = Geometry<H>;
    return reinterpret_cast<CallbackSlot*>(SlotBlockAt<H>(base, position / G::SlotsPerBlock) +
                                           sizeof(CallbackSlot) *
                                               (1 + position % G::SlotsPerBlock));
}

// The committed slot bytes that position `position` needs, from the start of the slot blocks.
template <Handoff H>
size_t SlotBytesFor(size_t position)
{
    using G = Geometry<H>;
    return BlockBytes * (position / G::SlotsPerBlock) +
           sizeof(CallbackSlot) * (2 + position % G::SlotsPerBlock);
}

// How much of a region of `limit` bytes to have committed, when `committed` are and `needed`
// must be: as much again as it has, up to a block more at once, so that a chunk takes few calls
// of the system and commits little more than it uses.
size_t Grown(size_t committed, size_t needed, size_t limit)
{
    size_t target = committed + (committed < BlockBytes ? committed : BlockBytes);
    if (target < PagesFor(needed))
        target = PagesFor(needed);
    return target < limit ? target : limit;
}

void Explain(const System::Failure& failure, ErrorText& why)
{
    if (failure.error == System::DynamicCodeBlocked) {
        why.Append(
            "Thunk::Callback: this process forbids code made at run time "
            "(ERROR_DYNAMIC_CODE_BLOCKED); build the library with THUNK_FIXED_POOL, whose "
            "trampolines are part of its image");
        return;
    }
    switch (failure.step) {
    case System::Failure::Reserve:
    case System::Failure::Commit:
        why.Append("Thunk::Callback: no memory for more trampolines");
        break;
    case System::Failure::Seal:
        why.Append("Thunk::Callback: Windows did not make the trampolines executable");
        break;
    case System::Failure::MarkCallTargets:
        why.Append(
            "Thunk::Callback: Windows did not make the trampolines valid call targets for "
            "Control Flow Guard (SetProcessValidCallTargets)");
        break;
    }
    why.Append(" (error ");
    why.AppendNumber(failure.error);
    why.Append(")");
}

// Commits slot pages until the first `positions` slots are committed and free.
template <Handoff H>
bool EnsureSlots(ChunkHeader& chunk, size_t positions, System::Failure& failure)
{
    using G = Geometry<H>;
    if (chunk.slotsFree >= positions)
        return true;
    if (SlotBytesFor<H>(positions - 1) > chunk.slotBytes) {
        const size_t target = Grown(chunk.slotBytes, SlotBytesFor<H>(positions - 1), G::SlotBytes);
        unsigned char* slots = SlotBlockAt<H>(chunk.base, 0);
        if (!System::Commit(slots + chunk.slotBytes, target - chunk.slotBytes, failure))
            return false;
        chunk.slotBytes = uint32_t(target);
    }
    size_t position = chunk.slotsFree;
    for (; position < G::Positions && SlotBytesFor<H>(position) <= chunk.slotBytes; ++position) {
        const size_t index = position % G::SlotsPerBlock;
        if (index == 0 && position != 0) {
            auto* header =
                ::new (static_cast<void*>(SlotBlockAt<H>(chunk.base, position / G::SlotsPerBlock)))
                    SlotBlockHeader;
            header->code = chunk.base + position * G::Stride;
        }
        MakeFree<H>(*::new (static_cast<void*>(SlotAt<H>(chunk.base, position))) CallbackSlot);
    }
    chunk.slotsFree = uint32_t(position);
    return true;
}

// The trampolines whose code ends within the first `bytes` of the code block: the positions
// there, the last page's spare room (which holds only UnusedCode) left out.
template <Handoff H>
size_t TrampolinesWithin(size_t bytes)
{
    const size_t count = bytes / Geometry<H>::Stride;
    return count < Geometry<H>::Positions ? count : Geometry<H>::Positions;
}

// Seals the written pages from sealedBytes to codeBytes, marking their trampolines' entries.
template <Handoff H>
bool SealWritten(ChunkHeader& chunk, System::Failure& failure)
{
    const size_t first = TrampolinesWithin<H>(chunk.sealedBytes);
    if (!System::Seal(chunk.base + chunk.sealedBytes, chunk.codeBytes - chunk.sealedBytes,
                      Geometry<H>::Stride, TrampolinesWithin<H>(chunk.codeBytes) - first, failure))
        return false;
    chunk.sealedBytes = chunk.codeBytes;
    return true;
}

// Writes and seals code pages until the first `positions` trampolines are sealed.
template <Handoff H>
bool EnsureCode(ChunkHeader& chunk, size_t positions, System::Failure& failure)
{
    using G = Geometry<H>;
    using Code = typename G::Code;
    // The pages of a seal that failed are written already: they are only sealed again.
    if (chunk.sealedBytes < chunk.codeBytes && !SealWritten<H>(chunk, failure))
        return false;
    if (TrampolinesWithin<H>(chunk.sealedBytes) >= positions)
        return true;
    const size_t target = Grown(chunk.codeBytes, positions * G::Stride, G::CodeBytes);
    unsigned char* pages = chunk.base + chunk.codeBytes;
    const size_t bytes = target - chunk.codeBytes;
    if (!System::Commit(pages, bytes, failure))
        return false;
    memset(pages, Opcode::UnusedCode, bytes);
    for (size_t position = TrampolinesWithin<H>(chunk.codeBytes);
         position < TrampolinesWithin<H>(target); ++position) {
        void* at = chunk.base + position * G::Stride;
        ::new (at) Code(*SlotAt<H>(chunk.base, position), at);
    }
    chunk.codeBytes = uint32_t(target);
    return SealWritten<H>(chunk, failure);
}

template <Handoff H>
ChunkHeader* NewChunk(System::Failure& failure)
{
    using G = Geometry<H>;
    auto* base = static_cast<unsigned char*>(System::Reserve(G::ChunkBytes, failure));
    if (base == nullptr)
        return nullptr;
    unsigned char* firstBlock = SlotBlockAt<H>(base, 0);
    if (!System::Commit(firstBlock, PageBytes, failure)) {
        System::Unreserve(base);
        return nullptr;
    }
    auto* chunk = ::new (static_cast<void*>(firstBlock)) ChunkHeader{};
    chunk->block.code = base;
    chunk->base = base;
    chunk->slotBytes = uint32_t(PageBytes);
    chunk->older = g_newest<H>;
    g_newest<H> = chunk;
    return chunk;
}

}  // namespace

template <Handoff H>
size_t TakeFresh(CallbackSlot** slots, size_t wanted, ErrorText& why)
{
    using G = Geometry<H>;
    System::Failure failure{};
    ChunkHeader* chunk = g_newest<H>;
    if (chunk == nullptr || chunk->handedOut == G::Positions)
        chunk = NewChunk<H>(failure);
    size_t count = 0;
    if (chunk != nullptr) {
        count = G::Positions - chunk->handedOut < wanted ? G::Positions - chunk->handedOut : wanted;
        const size_t end = chunk->handedOut + count;
        if (!EnsureSlots<H>(*chunk, end, failure) || !EnsureCode<H>(*chunk, end, failure))
            count = 0;
    }
    if (count == 0) {
        Explain(failure, why);
        return 0;
    }
    for (size_t i = 0; i < count; ++i)
        slots[i] = SlotAt<H>(chunk->base, chunk->handedOut + i);
    chunk->handedOut += uint32_t(count);
    return count;
}

template <Handoff H>
const void* CodeOf(const CallbackSlot* slot) noexcept
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
    const uintptr_t block = address & ~uintptr_t(BlockBytes - 1);
    const size_t index = (address - block) / sizeof(CallbackSlot) - 1;
    return reinterpret_cast<const SlotBlockHeader*>(block)->code + index * Geometry<H>::Stride;
}

template <Handoff H>
ChunkCounts CountChunks() noexcept
{
    ChunkCounts counts{};
    for (const ChunkHeader* chunk = g_newest<H>; chunk != nullptr; chunk = chunk->older) {
        ++counts.chunks;
        counts.committedBytes += chunk->codeBytes + chunk->slotBytes;
    }
    return counts;
}

#define THUNK_CHUNKS_OF(Name)                                                     \
    template size_t TakeFresh<Handoff::Name>(CallbackSlot**, size_t, ErrorText&); \
    template const void* CodeOf<Handoff::Name>(const CallbackSlot*) noexcept;     \
    template ChunkCounts CountChunks<Handoff::Name>() noexcept;
THUNK_HANDOFFS(THUNK_CHUNKS_OF)
#undef THUNK_CHUNKS_OF

}  // namespace detail
}  // namespace Thunk
