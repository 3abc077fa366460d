// See ProbeArm64.h. Windows ARM64 convention: the first argument in x0.
#include "ProbeArm64.h"

        .data
        .balign 8
probe_call:      .quad 0   // the ProbeArm64Call in progress
probe_saved_sp:  .quad 0   // the probe's own SP, whatever the callee does to it

        .globl g_probeArm64Entry
        .balign 16
g_probeArm64Entry: .fill PROBE_ARM64_ENTRY_STACK + 8 * PROBE_ARM64_STACK_WORDS, 1, 0
        .globl g_probeArm64EntryNext
        .balign 8
g_probeArm64EntryNext: .quad 0
        .globl g_probeArm64EntryHook
g_probeArm64EntryHook: .quad 0
probe_entry_lr:  .quad 0   // the recorder's link register while its hook runs

        .section .rdata, "dr"
        .globl g_probeArm64Markers
        .balign 8
g_probeArm64Markers:
        .quad 0x1919191919191919, 0x2020202020202020, 0x2121212121212121, 0x2222222222222222
        .quad 0x2323232323232323, 0x2424242424242424, 0x2525252525252525, 0x2626262626262626
        .quad 0x2727272727272727, 0x2828282828282828, 0x2929292929292929
        .globl g_probeArm64VectorMarkers
g_probeArm64VectorMarkers:
        .quad 0x0808080808080808, 0x0909090909090909, 0x1010101010101010, 0x1111111111111111
        .quad 0x1212121212121212, 0x1313131313131313, 0x1414141414141414, 0x1515151515151515
probe_junk:
        .quad PROBE_ARM64_JUNK

        .text

// void RunProbeArm64Call(ProbeArm64Call* call)
// Saves every register that must survive and restores them and SP itself before it returns,
// whatever the target did; the values that the target left are in the ProbeArm64Call.
        .globl RunProbeArm64Call
        .balign 4
RunProbeArm64Call:
        stp     x29, x30, [sp, #-160]!
        stp     x19, x20, [sp, #16]
        stp     x21, x22, [sp, #32]
        stp     x23, x24, [sp, #48]
        stp     x25, x26, [sp, #64]
        stp     x27, x28, [sp, #80]
        stp     d8, d9, [sp, #96]
        stp     d10, d11, [sp, #112]
        stp     d12, d13, [sp, #128]
        stp     d14, d15, [sp, #144]
        adrp    x16, probe_call
        str     x0, [x16, :lo12:probe_call]
        mov     x17, sp
        adrp    x16, probe_saved_sp
        str     x17, [x16, :lo12:probe_saved_sp]

        // The stack arguments, from SP on; SP stays 16-byte aligned.
        sub     sp, sp, #8 * PROBE_ARM64_STACK_WORDS
        add     x16, x0, #PROBE_ARM64_STACK_ARGUMENTS
        mov     x17, #0
1:
        ldr     x9, [x16, x17, lsl #3]
        str     x9, [sp, x17, lsl #3]
        add     x17, x17, #1
        cmp     x17, #PROBE_ARM64_STACK_WORDS
        b.lo    1b
        mov     x17, sp
        str     x17, [x0, #PROBE_ARM64_SP_AT_CALL]

        adrp    x16, g_probeArm64Markers
        add     x16, x16, :lo12:g_probeArm64Markers
        ldp     x19, x20, [x16, #0]
        ldp     x21, x22, [x16, #16]
        ldp     x23, x24, [x16, #32]
        ldp     x25, x26, [x16, #48]
        ldp     x27, x28, [x16, #64]
        ldr     x29, [x16, #80]
        adrp    x16, g_probeArm64VectorMarkers
        add     x16, x16, :lo12:g_probeArm64VectorMarkers
        ldp     d8, d9, [x16, #0]
        ldp     d10, d11, [x16, #16]
        ldp     d12, d13, [x16, #32]
        ldp     d14, d15, [x16, #48]

        mov     x16, x0
        ldp     q0, q1, [x16, #PROBE_ARM64_VECTOR_ARGUMENTS + 0]
        ldp     q2, q3, [x16, #PROBE_ARM64_VECTOR_ARGUMENTS + 32]
        ldp     q4, q5, [x16, #PROBE_ARM64_VECTOR_ARGUMENTS + 64]
        ldp     q6, q7, [x16, #PROBE_ARM64_VECTOR_ARGUMENTS + 96]
        ldr     x8, [x16, #PROBE_ARM64_X8]
        ldp     x0, x1, [x16, #PROBE_ARM64_INTEGER_ARGUMENTS + 0]
        ldp     x2, x3, [x16, #PROBE_ARM64_INTEGER_ARGUMENTS + 16]
        ldp     x4, x5, [x16, #PROBE_ARM64_INTEGER_ARGUMENTS + 32]
        ldp     x6, x7, [x16, #PROBE_ARM64_INTEGER_ARGUMENTS + 48]
        ldr     x17, [x16, #PROBE_ARM64_TARGET]
        // The temporaries carry nothing into a function: junk.
        adrp    x9, probe_junk
        ldr     x9, [x9, :lo12:probe_junk]
        mov     x10, x9
        mov     x11, x9
        mov     x12, x9
        mov     x13, x9
        mov     x14, x9
        mov     x15, x9
        mov     x16, x9
        blr     x17

        adrp    x16, probe_call
        ldr     x16, [x16, :lo12:probe_call]
        stp     x0, x1, [x16, #PROBE_ARM64_X0_AFTER]
        stp     q0, q1, [x16, #PROBE_ARM64_V0_AFTER]
        stp     q2, q3, [x16, #PROBE_ARM64_V0_AFTER + 32]
        mov     x17, sp
        str     x17, [x16, #PROBE_ARM64_SP_AFTER]
        str     x18, [x16, #PROBE_ARM64_X18_AFTER]
        add     x17, x16, #PROBE_ARM64_CALLEE_SAVED_AFTER
        stp     x19, x20, [x17, #0]
        stp     x21, x22, [x17, #16]
        stp     x23, x24, [x17, #32]
        stp     x25, x26, [x17, #48]
        stp     x27, x28, [x17, #64]
        str     x29, [x17, #80]
        add     x17, x16, #PROBE_ARM64_D_CALLEE_SAVED_AFTER
        stp     d8, d9, [x17, #0]
        stp     d10, d11, [x17, #16]
        stp     d12, d13, [x17, #32]
        stp     d14, d15, [x17, #48]

        adrp    x16, probe_saved_sp
        ldr     x16, [x16, :lo12:probe_saved_sp]
        mov     sp, x16
        ldp     x19, x20, [sp, #16]
        ldp     x21, x22, [sp, #32]
        ldp     x23, x24, [sp, #48]
        ldp     x25, x26, [sp, #64]
        ldp     x27, x28, [sp, #80]
        ldp     d8, d9, [sp, #96]
        ldp     d10, d11, [sp, #112]
        ldp     d12, d13, [sp, #128]
        ldp     d14, d15, [sp, #144]
        ldp     x29, x30, [sp], #160
        ret

// Entered in place of a function, by a BLR: records x0 to x8, v0 to v7 and the stack words from
// SP on, calls the hook if there is one, then branches to g_probeArm64EntryNext. Changes x9,
// x10, x16 and x17, which carry nothing into a function, the flags, and what the convention lets
// the hook change; the hook runs on the recorded call's stack pointer, below its arguments.
        .globl ProbeArm64EntryRecorder
        .balign 4
ProbeArm64EntryRecorder:
        adrp    x16, g_probeArm64Entry
        add     x16, x16, :lo12:g_probeArm64Entry
        stp     x0, x1, [x16, #PROBE_ARM64_ENTRY_INTEGER + 0]
        stp     x2, x3, [x16, #PROBE_ARM64_ENTRY_INTEGER + 16]
        stp     x4, x5, [x16, #PROBE_ARM64_ENTRY_INTEGER + 32]
        stp     x6, x7, [x16, #PROBE_ARM64_ENTRY_INTEGER + 48]
        str     x8, [x16, #PROBE_ARM64_ENTRY_X8]
        stp     q0, q1, [x16, #PROBE_ARM64_ENTRY_VECTOR + 0]
        stp     q2, q3, [x16, #PROBE_ARM64_ENTRY_VECTOR + 32]
        stp     q4, q5, [x16, #PROBE_ARM64_ENTRY_VECTOR + 64]
        stp     q6, q7, [x16, #PROBE_ARM64_ENTRY_VECTOR + 96]
        add     x17, x16, #PROBE_ARM64_ENTRY_STACK
        mov     x9, #0
1:
        ldr     x10, [sp, x9, lsl #3]
        str     x10, [x17, x9, lsl #3]
        add     x9, x9, #1
        cmp     x9, #PROBE_ARM64_STACK_WORDS
        b.lo    1b
        adrp    x9, g_probeArm64EntryHook
        ldr     x9, [x9, :lo12:g_probeArm64EntryHook]
        cbz     x9, 2f
        // The hook keeps x19 to x29, d8 to d15 and SP, as any function; the link register, x0
        // to x8 and v0 to v7 come back from where they were kept.
        adrp    x16, probe_entry_lr
        str     x30, [x16, :lo12:probe_entry_lr]
        blr     x9
        adrp    x16, probe_entry_lr
        ldr     x30, [x16, :lo12:probe_entry_lr]
        adrp    x16, g_probeArm64Entry
        add     x16, x16, :lo12:g_probeArm64Entry
        ldp     x0, x1, [x16, #PROBE_ARM64_ENTRY_INTEGER + 0]
        ldp     x2, x3, [x16, #PROBE_ARM64_ENTRY_INTEGER + 16]
        ldp     x4, x5, [x16, #PROBE_ARM64_ENTRY_INTEGER + 32]
        ldp     x6, x7, [x16, #PROBE_ARM64_ENTRY_INTEGER + 48]
        ldr     x8, [x16, #PROBE_ARM64_ENTRY_X8]
        ldp     q0, q1, [x16, #PROBE_ARM64_ENTRY_VECTOR + 0]
        ldp     q2, q3, [x16, #PROBE_ARM64_ENTRY_VECTOR + 32]
        ldp     q4, q5, [x16, #PROBE_ARM64_ENTRY_VECTOR + 64]
        ldp     q6, q7, [x16, #PROBE_ARM64_ENTRY_VECTOR + 96]
2:
        adrp    x16, g_probeArm64EntryNext
        ldr     x16, [x16, :lo12:g_probeArm64EntryNext]
        br      x16
