// The per-call fields of a caller-cleanup thunk (Ostrel, Pimbrel), read out of its bytes. The
// tests read them here only, never through the thunk's packed members, to which a reference (as
// EXPECT_EQ takes one) need not be aligned.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <Thunk/detail/CallerCleanup.h>

// The two fields of a caller-cleanup thunk that every call writes: the caller's stack pointer
// (the trailer's mov esp operand, thunk offset 14) and its return address less the end of the
// thunk (the trailer's jmp operand, thunk offset 19).
struct PerCallFields {
    uint32_t savedStack;
    uint32_t returnDisplacement;
};

inline PerCallFields ReadPerCallFields(const void* thunk)
{
    using Code = Thunk::detail::CallerCleanupCode;
    const unsigned char* bytes = static_cast<const unsigned char*>(thunk);
    PerCallFields fields;
    memcpy(&fields.savedStack, bytes + offsetof(Code, m_savedStack), 4);
    memcpy(&fields.returnDisplacement, bytes + offsetof(Code, m_returnDisplacement), 4);
    return fields;
}

inline bool operator==(const PerCallFields& x, const PerCallFields& y)
{
    return x.savedStack == y.savedStack && x.returnDisplacement == y.returnDisplacement;
}
