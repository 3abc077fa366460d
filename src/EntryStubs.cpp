// The entry stubs of the caller-cleanup thunks. Each is exactly the instructions below, with no
// frame of its own: it is entered by the CALL at offset 0 of a thunk and leaves by an indirect
// jump to the member, never by a return. It keeps no state of its own.
//
// Notation: T is the thunk, R the caller's return address, A the address of the caller's first
// argument (ESP before the caller's CALL, and what the caller expects in ESP afterwards).
// Two instructions are given as bytes: assemblers differ in which of the two equivalent
// register-to-register encodings they pick, and the stubs' bytes are fixed.
#include "CompilerForms.h"
#include <Thunk/detail/EntryStubLayout.h>
#include <Thunk/Ostrel.h>
#include <Thunk/Pimbrel.h>

namespace Thunk {

// One instruction a line, with its bytes beside it.
// clang-format off

// Expects  [esp] = T + 5, [esp+4] = R, the caller's arguments from A = esp + 8.
// Leaves   [esp] = T + 13, [esp+4] = this (where R was), arguments untouched from A;
//          EAX = T + 5, ECX = T + 13; the trailer holds A and R - (T + 23).
// 24 bytes.
THUNK_NAKED void Ostrel::EntryStub()
{
    THUNK_ASM_BEGIN
    THUNK_ASM(pop eax)                                        // 58: eax = T + 5
    THUNK_ASM(pop ecx)                                        // 59: ecx = R, esp = A
    THUNK_ASM(sub ecx, THUNK_STUB_THUNK_END)                  // 83 E9 12
    THUNK_ASM_BYTES2(0x2B, 0xC8)                              // 2B C8: sub ecx, eax
                                                              //   ecx = R - (T + 23)
    THUNK_ASM(mov [eax + THUNK_STUB_RETURN_DISPLACEMENT], ecx) // 89 48 0E
    THUNK_ASM(mov [eax + THUNK_STUB_SAVED_STACK], esp)        // 89 60 09: saved stack = A
    THUNK_ASM(push dword ptr [eax + THUNK_STUB_OBJECT])       // FF 70 04: this over R
    THUNK_ASM_BYTES2(0x8B, 0xC8)                              // 8B C8: mov ecx, eax
    THUNK_ASM(add ecx, THUNK_STUB_TRAILER)                    // 83 C1 08: ecx = T + 13
    THUNK_ASM(push ecx)                                       // 51: the member returns there
    THUNK_ASM(jmp dword ptr [eax + THUNK_STUB_METHOD])        // FF 20
    THUNK_ASM_END
}

// Expects  [esp] = T + 5, [esp+4] = R, the caller's arguments from A = esp + 8.
// Leaves   [esp] = T + 13 (where R was), arguments untouched from A;
//          EAX = T + 5, ECX = this; the trailer holds A and R - (T + 23).
// 31 bytes.
THUNK_NAKED void Pimbrel::EntryStub()
{
    THUNK_ASM_BEGIN
    THUNK_ASM(pop eax)                                        // 58: eax = T + 5, esp = A - 4
    THUNK_ASM(mov [eax + THUNK_STUB_SAVED_STACK], esp)        // 89 60 09: saved stack = A - 4
    THUNK_ASM(add dword ptr [eax + THUNK_STUB_SAVED_STACK], 4) // 83 40 09 04: ... = A
    THUNK_ASM(mov ecx, [esp])                                 // 8B 0C 24: ecx = R
    THUNK_ASM_BYTES2(0x2B, 0xC8)                              // 2B C8: sub ecx, eax
    THUNK_ASM(sub ecx, THUNK_STUB_THUNK_END)                  // 83 E9 12: ecx = R - (T + 23)
    THUNK_ASM(mov [eax + THUNK_STUB_RETURN_DISPLACEMENT], ecx) // 89 48 0E
    THUNK_ASM(mov [esp], eax)                                 // 89 04 24
    THUNK_ASM(add dword ptr [esp], THUNK_STUB_TRAILER)        // 83 04 24 08: T + 13 over R
    THUNK_ASM(mov ecx, [eax + THUNK_STUB_OBJECT])             // 8B 48 04: ecx = this
    THUNK_ASM(jmp dword ptr [eax + THUNK_STUB_METHOD])        // FF 20
    THUNK_ASM_END
}

// clang-format on

}  // namespace Thunk
