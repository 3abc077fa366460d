// Thunk::Varrow: a __stdcall member function of one object, called through a plain __stdcall
// function pointer.
#pragma once

#include "detail/X86Only.h"

#include <stddef.h>
#include <stdint.h>

#include "MethodEntry.h"
#include "detail/CalleeCleanup.h"
#include "detail/Opcodes.h"

namespace Thunk {

// The thunk puts `this` under the caller's return address and jumps to the member:
//
//   on entry       [esp] = R, [esp+4] = first argument
//   at the member  [esp] = R, [esp+4] = this, [esp+8] = first argument
//
// The member removes `this` and the arguments with its RET 4+n and returns straight to the
// caller; the thunk keeps no per-call state and may be entered by any number of calls at once.
// Registers: EAX holds R when the member is entered; nothing else but ESP is touched.
//
// The object is the PUSH operand; the method is the target of the JMP. The jump is relative to
// the thunk's own address, so a byte copy elsewhere does not reach the same method: copy with
// operator= (or the copy constructor, which is construction followed by operator=).
//
// Nothing is checked: the object and the method are stored as given. Only in builds without
// NDEBUG does SetMethod refuse an entry that no function can have, such as MethodEntry of a
// virtual member with GCC's and Clang's ABI: it ends the program with a message and
// Thunk::BadEntryExitCode (see MethodEntry.h), before it writes anything.
#pragma pack(push, 1)
class Varrow {
public:
    Varrow()
        : m_popEax(detail::Opcode::PopEax), m_pushObject(detail::Opcode::PushImm32), m_object(0),
          m_pushEax(detail::Opcode::PushEax), m_jmp(detail::Opcode::JmpRel32),
          m_methodDisplacement(0)
    {
        SetMethod(nullptr);
    }
    Varrow(const Varrow& other) : Varrow() { *this = other; }
    Varrow& operator=(const Varrow& other) { return detail::CalleeCleanup::Assign(*this, other); }
    bool operator==(const Varrow& other) const
    {
        return detail::CalleeCleanup::Equal(*this, other);
    }

    void SetObject(const void* object) { detail::CalleeCleanup::SetObject(*this, object); }
    // Aims the jump at `entry` (see MethodEntry) and returns the entry it aimed at before.
    const void* SetMethod(const void* entry)
    {
        detail::CheckEntry("Thunk::Varrow", entry);
        return detail::CalleeCleanup::SetMethod(*this, entry);
    }

    // The machine code, executed where it lies.
    uint8_t m_popEax;               // 58: pop eax — R off the stack
    uint8_t m_pushObject;           // 68 imm32: push this
    uint32_t m_object;              //    the object pointer
    uint8_t m_pushEax;              // 50: push eax — R back on top
    uint8_t m_jmp;                  // E9 rel32: jmp method
    uint32_t m_methodDisplacement;  //    method entry - (thunk + 12)
};
#pragma pack(pop)

static_assert(sizeof(Varrow) == 12, "Varrow must be packed");
static_assert(offsetof(Varrow, m_pushObject) == 1, "");
static_assert(offsetof(Varrow, m_object) == 2, "");
static_assert(offsetof(Varrow, m_pushEax) == 6, "");
static_assert(offsetof(Varrow, m_jmp) == 7, "");
static_assert(offsetof(Varrow, m_methodDisplacement) == 8, "");

}  // namespace Thunk
