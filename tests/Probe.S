// See Probe.h. cdecl names carry a leading underscore on this target, with MinGW and in MSVC
// mode alike. An indirect CALL or JMP through a variable names its segment (ds:), so that LLVM's
// assembler reads a memory operand, as GNU as does without it.
#include "Probe.h"

        .intel_syntax noprefix

        .data
probe_call:       .long 0   // the ProbeCall in progress
probe_saved_esp:  .long 0   // the probe's own ESP, since the callee may leave ESP anywhere
probe_eax_after:  .long 0
probe_target:     .long 0
probe_entry_esp:  .long 0   // the recorder's ESP while its hook runs

        .globl _g_probeEntry
        .balign 4
_g_probeEntry:    .fill PROBE_ENTRY_STACK + 4 * PROBE_ENTRY_STACK_WORDS, 1, 0
        .globl _g_probeEntryNext
_g_probeEntryNext: .long 0
        .globl _g_probeEntryHook
_g_probeEntryHook: .long 0

        .text

// void RunProbeCall(ProbeCall* call), cdecl.
// Saves EBX, ESI, EDI and EBP and restores them and ESP itself before it returns, whatever the
// target did to them; the values the target left are in the ProbeCall.
        .globl _RunProbeCall
_RunProbeCall:
        push    ebp
        push    ebx
        push    esi
        push    edi
        mov     eax, [esp + 20]
        mov     [probe_call], eax
        mov     [probe_saved_esp], esp

        // The arguments go below a 16-byte boundary less the misalignment.
        and     esp, -16
        sub     esp, [eax + PROBE_MISALIGNMENT]
        mov     ecx, [eax + PROBE_ARGUMENT_BYTES]
        sub     esp, ecx
        mov     esi, [eax + PROBE_ARGUMENTS]
        mov     edi, esp
        shr     ecx, 2
        cld
        rep movsd
        mov     [eax + PROBE_ARGUMENTS_AT], esp
        mov     ecx, [eax + PROBE_TARGET]
        mov     [probe_target], ecx

        cmp     dword ptr [eax + PROBE_CALL_SITE], 0
        jne     call_site_1

        mov     dword ptr [eax + PROBE_RETURN_ADDRESS], offset return_0
        call    load_registers
        call    dword ptr ds:[probe_target]           // call site 0
return_0:
        jmp     called

call_site_1:
        mov     dword ptr [eax + PROBE_RETURN_ADDRESS], offset return_1
        call    load_registers
        call    dword ptr ds:[probe_target]           // call site 1
return_1:

called:
        mov     [probe_eax_after], eax
        mov     eax, [probe_call]
        mov     [eax + PROBE_ESP_AFTER], esp
        mov     [eax + PROBE_EDX_AFTER], edx
        mov     [eax + PROBE_EBX_AFTER], ebx
        mov     [eax + PROBE_ESI_AFTER], esi
        mov     [eax + PROBE_EDI_AFTER], edi
        mov     [eax + PROBE_EBP_AFTER], ebp
        mov     edx, [probe_eax_after]
        mov     [eax + PROBE_EAX_AFTER], edx
        fnstsw  word ptr [eax + PROBE_FPU_STATUS]
        cmp     dword ptr [eax + PROBE_RESULT_IN_ST0], 0
        je      1f
        fld     st(0)                              // both forms, and the x87 stack left empty
        fstp    tbyte ptr [eax + PROBE_ST0_EXTENDED]
        fstp    qword ptr [eax + PROBE_ST0_AFTER]
1:
        mov     esi, [eax + PROBE_ARGUMENTS_AT]
        lea     edi, [eax + PROBE_ARGUMENTS_AFTER]
        mov     ecx, [eax + PROBE_ARGUMENT_BYTES]
        shr     ecx, 2
        rep movsd

        mov     esp, [probe_saved_esp]
        pop     edi
        pop     esi
        pop     ebx
        pop     ebp
        ret

// Loads the PROBE_ values into every general register but ESP, or the call's arguments into ECX
// and EDX; the CALL that follows reads its target from memory and needs none.
load_registers:
        mov     eax, [probe_call]
        mov     ecx, PROBE_ECX
        mov     edx, PROBE_EDX
        cmp     dword ptr [eax + PROBE_REGISTER_ARGUMENTS], 0
        je      1f
        mov     ecx, [eax + PROBE_ECX_IN]
        mov     edx, [eax + PROBE_EDX_IN]
1:
        mov     eax, PROBE_EAX
        mov     ebx, PROBE_EBX
        mov     esi, PROBE_ESI
        mov     edi, PROBE_EDI
        mov     ebp, PROBE_EBP
        ret

// Entered in place of a method, with the registers and stack that the thunk set up.
// Leaves everything as it found it (but the flags, and the x87 and SSE registers when a hook
// runs) and jumps to g_probeEntryNext.
        .globl _ProbeEntryRecorder
_ProbeEntryRecorder:
        mov     [_g_probeEntry + PROBE_ENTRY_EAX], eax
        mov     [_g_probeEntry + PROBE_ENTRY_ECX], ecx
        mov     [_g_probeEntry + PROBE_ENTRY_EDX], edx
        mov     [_g_probeEntry + PROBE_ENTRY_EBX], ebx
        mov     [_g_probeEntry + PROBE_ENTRY_ESI], esi
        mov     [_g_probeEntry + PROBE_ENTRY_EDI], edi
        mov     [_g_probeEntry + PROBE_ENTRY_EBP], ebp
        mov     [_g_probeEntry + PROBE_ENTRY_ESP], esp
        xor     ecx, ecx
2:
        mov     eax, [esp + 4 * ecx]
        mov     [_g_probeEntry + PROBE_ENTRY_STACK + 4 * ecx], eax
        inc     ecx
        cmp     ecx, PROBE_ENTRY_STACK_WORDS
        jb      2b
        cmp     dword ptr [_g_probeEntryHook], 0
        je      3f
        // The hook is a cdecl function: it keeps EBX, ESI, EDI and EBP, and finds the stack
        // 16-byte aligned at its call, as GCC assumes.
        mov     [probe_entry_esp], esp
        and     esp, -16
        call    dword ptr ds:[_g_probeEntryHook]
        mov     esp, [probe_entry_esp]
        mov     edx, [_g_probeEntry + PROBE_ENTRY_EDX]
3:
        mov     eax, [_g_probeEntry + PROBE_ENTRY_EAX]
        mov     ecx, [_g_probeEntry + PROBE_ENTRY_ECX]
        jmp     dword ptr ds:[_g_probeEntryNext]
