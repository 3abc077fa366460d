// The bodies of Target's members, included once by each of the two files that compile them
// (with and without frame pointers); each defines FRAMES as the suffix of its members' names.
// Every member does its work in its own frame, so that the member's own unwind rules are the
// ones that the unwinder meets above the thunk.
#include "ExceptionTargets.h"

#define TARGET_MEMBER_NAME(CONVENTION, SUFFIX) CONVENTION##SUFFIX
#define TARGET_MEMBER(RESULT, CONVENTION, KEYWORD, SUFFIX) \
    RESULT KEYWORD Target::TARGET_MEMBER_NAME(CONVENTION, SUFFIX)(int a, int b)

#if MEMBER_FRAME_POINTER
// EBP holds the frame: the member may not take it.
#define CLOBBER_CALLEE_SAVED()                                            \
    __asm__ volatile("movl %0, %%ebx\n\tmovl %0, %%esi\n\tmovl %0, %%edi" \
                     :                                                    \
                     : "i"(CLOBBERED_REGISTER)                            \
                     : "ebx", "esi", "edi")
#else
#define CLOBBER_CALLEE_SAVED()                                                              \
    __asm__ volatile("movl %0, %%ebx\n\tmovl %0, %%esi\n\tmovl %0, %%edi\n\tmovl %0, %%ebp" \
                     :                                                                      \
                     : "i"(CLOBBERED_REGISTER)                                              \
                     : "ebx", "esi", "edi", "ebp")
#endif

#define TARGET_BODY                                   \
    {                                                 \
        ++calls;                                      \
        if (thunk != nullptr)                         \
            fieldsAtEntry = ReadPerCallFields(thunk); \
        if (inner != nullptr)                         \
            return inner(a + 1, b + 1) + 1;           \
        if (walk != nullptr)                          \
            WalkTheStack(*walk);                      \
        if (throws) {                                 \
            CLOBBER_CALLEE_SAVED();                   \
            throw Thrown{id, a, b};                   \
        }                                             \
        return Returned(id, a, b);                    \
    }

TARGET_MEMBER(int, Cdecl, __cdecl, FRAMES)
TARGET_BODY
TARGET_MEMBER(int, Stdcall, __stdcall, FRAMES)
TARGET_BODY
TARGET_MEMBER(int, Thiscall, __thiscall, FRAMES)
TARGET_BODY
