// The generated ABI table (GeneratedSignatures.h), one chunk of it: this file is compiled once
// for each chunk, GENERATED_CHUNK of GENERATED_CHUNKS, into a program of its own, so that the
// chunks compile in parallel.
#include <gtest/gtest.h>

#include "AbiTable.h"
#include "GeneratedSignatures.h"

void AbiReport(bool passed, const char* row, const char* what)
{
    if (!passed)
        ADD_FAILURE() << row << ": " << what;
}

namespace {

// GeneratedAbi.Chunk0 and so on: one more expansion, so that the number goes into the name.
#define CHUNK_TEST_NAMED(chunk) TEST(GeneratedAbi, Chunk##chunk)
#define CHUNK_TEST(chunk) CHUNK_TEST_NAMED(chunk)

CHUNK_TEST(GENERATED_CHUNK)
{
    Generated::CheckChunk<GENERATED_CHUNK, GENERATED_CHUNKS>();
}

}  // namespace
