// See Probe64.h. Windows x64 convention: the first argument in RCX.
#include "Probe64.h"

        .intel_syntax noprefix

        .data
probe64_call:      .quad 0   // the Probe64Call in progress
probe64_saved_rsp: .quad 0   // the probe's own RSP, whatever the callee does to it
probe64_target:    .quad 0
probe64_rax_after: .quad 0
probe64_entry_rsp: .quad 0   // the recorder's RSP while its hook runs

        .globl g_probe64Entry
        .balign 16
g_probe64Entry:    .fill PROBE64_ENTRY_STACK + 8 * PROBE64_STACK_WORDS, 1, 0
        .globl g_probe64EntryNext
g_probe64EntryNext: .quad 0
        .globl g_probe64EntryHook
g_probe64EntryHook: .quad 0

        .section .rdata, "dr"
        .globl g_probe64Markers
        .balign 16
g_probe64Markers:
        .quad 0xB3B3B3B3B3B3B3B3, 0xB9B9B9B9B9B9B9B9, 0xD1D1D1D1D1D1D1D1, 0x5151515151515151
        .quad 0x1212121212121212, 0x1313131313131313, 0x1414141414141414, 0x1515151515151515
        .globl g_probe64VectorMarkers
g_probe64VectorMarkers:
        .quad 0x0606060606060606, 0x6060606060606060, 0x0707070707070707, 0x7070707070707070
        .quad 0x0808080808080808, 0x8080808080808080, 0x0909090909090909, 0x9090909090909090
        .quad 0x0A0A0A0A0A0A0A0A, 0xA0A0A0A0A0A0A0A0, 0x0B0B0B0B0B0B0B0B, 0xB0B0B0B0B0B0B0B0
        .quad 0x0C0C0C0C0C0C0C0C, 0xC0C0C0C0C0C0C0C0, 0x0D0D0D0D0D0D0D0D, 0xD0D0D0D0D0D0D0D0
        .quad 0x0E0E0E0E0E0E0E0E, 0xE0E0E0E0E0E0E0E0, 0x0F0F0F0F0F0F0F0F, 0xF0F0F0F0F0F0F0F0

        .text

// void RunProbe64Call(Probe64Call* call)
// Saves every register that must survive and restores them and RSP itself before it returns,
// whatever the target did; the values that the target left are in the Probe64Call.
        .globl RunProbe64Call
RunProbe64Call:
        push    rbp
        push    rbx
        push    rdi
        push    rsi
        push    r12
        push    r13
        push    r14
        push    r15
        sub     rsp, 168                    // XMM6 to XMM15, and RSP back to 16-byte aligned
        movdqu  [rsp + 0], xmm6
        movdqu  [rsp + 16], xmm7
        movdqu  [rsp + 32], xmm8
        movdqu  [rsp + 48], xmm9
        movdqu  [rsp + 64], xmm10
        movdqu  [rsp + 80], xmm11
        movdqu  [rsp + 96], xmm12
        movdqu  [rsp + 112], xmm13
        movdqu  [rsp + 128], xmm14
        movdqu  [rsp + 144], xmm15
        mov     [rip + probe64_call], rcx
        mov     [rip + probe64_saved_rsp], rsp

        // The home area, then the stack arguments; RSP stays 16-byte aligned at the CALL.
        .if PROBE64_STACK_WORDS % 2
        .error "the stack arguments take whole 16-byte units"
        .endif
        sub     rsp, 32 + 8 * PROBE64_STACK_WORDS
        mov     rax, [rcx + PROBE64_TARGET]
        mov     [rip + probe64_target], rax
        lea     rsi, [rcx + PROBE64_STACK_ARGUMENTS]
        lea     rdi, [rsp + 32]
        mov     r10, rcx
        mov     ecx, PROBE64_STACK_WORDS
        cld
        rep movsq
        mov     rcx, r10
        mov     [rcx + PROBE64_RSP_AT_CALL], rsp

        lea     rax, [rip + g_probe64Markers]
        mov     rbx, [rax + 0]
        mov     rbp, [rax + 8]
        mov     rdi, [rax + 16]
        mov     rsi, [rax + 24]
        mov     r12, [rax + 32]
        mov     r13, [rax + 40]
        mov     r14, [rax + 48]
        mov     r15, [rax + 56]
        lea     rax, [rip + g_probe64VectorMarkers]
        movdqu  xmm6, [rax + 0]
        movdqu  xmm7, [rax + 16]
        movdqu  xmm8, [rax + 32]
        movdqu  xmm9, [rax + 48]
        movdqu  xmm10, [rax + 64]
        movdqu  xmm11, [rax + 80]
        movdqu  xmm12, [rax + 96]
        movdqu  xmm13, [rax + 112]
        movdqu  xmm14, [rax + 128]
        movdqu  xmm15, [rax + 144]

        movdqu  xmm0, [rcx + PROBE64_VECTOR_ARGUMENTS + 0]
        movdqu  xmm1, [rcx + PROBE64_VECTOR_ARGUMENTS + 16]
        movdqu  xmm2, [rcx + PROBE64_VECTOR_ARGUMENTS + 32]
        movdqu  xmm3, [rcx + PROBE64_VECTOR_ARGUMENTS + 48]
        mov     rdx, [rcx + PROBE64_INTEGER_ARGUMENTS + 8]
        mov     r8, [rcx + PROBE64_INTEGER_ARGUMENTS + 16]
        mov     r9, [rcx + PROBE64_INTEGER_ARGUMENTS + 24]
        mov     rcx, [rcx + PROBE64_INTEGER_ARGUMENTS + 0]
        mov     rax, PROBE64_RAX                    // RAX carries nothing in: junk
        call    [rip + probe64_target]

        mov     [rip + probe64_rax_after], rax
        mov     rax, [rip + probe64_call]
        mov     [rax + PROBE64_RSP_AFTER], rsp
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 0], rbx
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 8], rbp
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 16], rdi
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 24], rsi
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 32], r12
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 40], r13
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 48], r14
        mov     [rax + PROBE64_NONVOLATILE_AFTER + 56], r15
        movdqu  [rax + PROBE64_XMM0_AFTER], xmm0
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 0], xmm6
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 16], xmm7
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 32], xmm8
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 48], xmm9
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 64], xmm10
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 80], xmm11
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 96], xmm12
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 112], xmm13
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 128], xmm14
        movdqu  [rax + PROBE64_XMM_NONVOLATILE_AFTER + 144], xmm15
        mov     rcx, [rip + probe64_rax_after]
        mov     [rax + PROBE64_RAX_AFTER], rcx

        mov     rsp, [rip + probe64_saved_rsp]
        movdqu  xmm6, [rsp + 0]
        movdqu  xmm7, [rsp + 16]
        movdqu  xmm8, [rsp + 32]
        movdqu  xmm9, [rsp + 48]
        movdqu  xmm10, [rsp + 64]
        movdqu  xmm11, [rsp + 80]
        movdqu  xmm12, [rsp + 96]
        movdqu  xmm13, [rsp + 112]
        movdqu  xmm14, [rsp + 128]
        movdqu  xmm15, [rsp + 144]
        add     rsp, 168
        pop     r15
        pop     r14
        pop     r13
        pop     r12
        pop     rsi
        pop     rdi
        pop     rbx
        pop     rbp
        ret

// Entered in place of a function, by a CALL: records RCX, RDX, R8, R9, XMM0 to XMM3 and the
// stack words from the fifth position, calls the hook if there is one, then jumps to
// g_probe64EntryNext. Changes only RAX, R10 and R11, which carry nothing into a function, the
// flags, and what the convention lets the hook change.
        .globl Probe64EntryRecorder
Probe64EntryRecorder:
        lea     r11, [rip + g_probe64Entry]
        mov     [r11 + PROBE64_ENTRY_INTEGER + 0], rcx
        mov     [r11 + PROBE64_ENTRY_INTEGER + 8], rdx
        mov     [r11 + PROBE64_ENTRY_INTEGER + 16], r8
        mov     [r11 + PROBE64_ENTRY_INTEGER + 24], r9
        movdqu  [r11 + PROBE64_ENTRY_VECTOR + 0], xmm0
        movdqu  [r11 + PROBE64_ENTRY_VECTOR + 16], xmm1
        movdqu  [r11 + PROBE64_ENTRY_VECTOR + 32], xmm2
        movdqu  [r11 + PROBE64_ENTRY_VECTOR + 48], xmm3
        xor     r10d, r10d
1:
        mov     rax, [rsp + 40 + 8 * r10]           // above the return address and home area
        mov     [r11 + PROBE64_ENTRY_STACK + 8 * r10], rax
        inc     r10
        cmp     r10, PROBE64_STACK_WORDS
        jb      1b
        mov     rax, [rip + g_probe64EntryHook]
        test    rax, rax
        jz      2f
        // The hook keeps the registers that the convention saves; the argument registers come
        // back from the record.
        mov     [rip + probe64_entry_rsp], rsp
        and     rsp, -16
        sub     rsp, 32                             // the hook's home area
        call    rax
        mov     rsp, [rip + probe64_entry_rsp]
        lea     r11, [rip + g_probe64Entry]
        mov     rcx, [r11 + PROBE64_ENTRY_INTEGER + 0]
        mov     rdx, [r11 + PROBE64_ENTRY_INTEGER + 8]
        mov     r8, [r11 + PROBE64_ENTRY_INTEGER + 16]
        mov     r9, [r11 + PROBE64_ENTRY_INTEGER + 24]
        movdqu  xmm0, [r11 + PROBE64_ENTRY_VECTOR + 0]
        movdqu  xmm1, [r11 + PROBE64_ENTRY_VECTOR + 16]
        movdqu  xmm2, [r11 + PROBE64_ENTRY_VECTOR + 32]
        movdqu  xmm3, [r11 + PROBE64_ENTRY_VECTOR + 48]
2:
        jmp     [rip + g_probe64EntryNext]
