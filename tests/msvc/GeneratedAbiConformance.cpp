// One chunk of the generated ABI table in MSVC mode: this file is compiled once for each chunk,
// GENERATED_CHUNK of GENERATED_CHUNKS, so that the chunks compile in parallel.
#include <stddef.h>

#include "../GeneratedSignatures.h"

template <size_t Chunk>
void CheckGeneratedChunk()
{
    Generated::CheckChunk<Chunk, GENERATED_CHUNKS>();
}

template void CheckGeneratedChunk<GENERATED_CHUNK>();
