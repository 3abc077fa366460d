// Thunk::Kelvane: a __thiscall member function of one object, called through a plain __stdcall
// function pointer.
#pragma once

#include "detail/X86Only.h"

#include <stddef.h>
#include <stdint.h>

#include "MethodEntry.h"
#include "detail/CalleeCleanup.h"
#include "detail/Opcodes.h"

namespace Thunk {

// The thunk loads `this` into ECX and jumps to the member; the stack stays exactly as the caller
// pushed it. The member removes the arguments with its RET n and returns straight to the caller;
// the thunk keeps no per-call state and may be entered by any number of calls at once.
// Registers: only ECX is touched.
//
// The object is the MOV operand; the method is the target of the JMP. The jump is relative to
// the thunk's own address, so a byte copy elsewhere does not reach the same method: copy with
// operator= (or the copy constructor, which is construction followed by operator=).
//
// Nothing is checked: the object and the method are stored as given. Only in builds without
// NDEBUG does SetMethod refuse an entry that no function can have, such as MethodEntry of a
// virtual member with GCC's and Clang's ABI: it ends the program with a message and
// Thunk::BadEntryExitCode (see MethodEntry.h), before it writes anything.
#pragma pack(push, 1)
class Kelvane {
public:
    Kelvane()
        : m_movEcx(detail::Opcode::MovEcxImm32), m_object(0), m_jmp(detail::Opcode::JmpRel32),
          m_methodDisplacement(0)
    {
        SetMethod(nullptr);
    }
    Kelvane(const Kelvane& other) : Kelvane() { *this = other; }
    Kelvane& operator=(const Kelvane& other) { return detail::CalleeCleanup::Assign(*this, other); }
    bool operator==(const Kelvane& other) const
    {
        return detail::CalleeCleanup::Equal(*this, other);
    }

    void SetObject(const void* object) { detail::CalleeCleanup::SetObject(*this, object); }
    // Aims the jump at `entry` (see MethodEntry) and returns the entry it aimed at before.
    const void* SetMethod(const void* entry)
    {
        detail::CheckEntry("Thunk::Kelvane", entry);
        return detail::CalleeCleanup::SetMethod(*this, entry);
    }

    // The machine code, executed where it lies.
    uint8_t m_movEcx;               // B9 imm32: mov ecx, this
    uint32_t m_object;              //    the object pointer
    uint8_t m_jmp;                  // E9 rel32: jmp method
    uint32_t m_methodDisplacement;  //    method entry - (thunk + 10)
};
#pragma pack(pop)

static_assert(sizeof(Kelvane) == 10, "Kelvane must be packed");
static_assert(offsetof(Kelvane, m_object) == 1, "");
static_assert(offsetof(Kelvane, m_jmp) == 5, "");
static_assert(offsetof(Kelvane, m_methodDisplacement) == 6, "");

}  // namespace Thunk
