// The process's address space, region by region, as VirtualQuery describes it.
#pragma once

#include <windows.h>

// Walks the regions upward from address zero, each step starting where the last region ended,
// until VirtualQuery fails; the two predicates classify a region's protection.
template <class Each>
void ForEachRegion(Each each)
{
    MEMORY_BASIC_INFORMATION info;
    for (const char* address = nullptr; VirtualQuery(address, &info, sizeof info) == sizeof info;
         address = static_cast<const char*>(info.BaseAddress) + info.RegionSize)
        each(info);
}

inline bool IsWritable(DWORD protection)
{
    // Tests bits, not equality, since modifiers can be added: PAGE_READWRITE | PAGE_GUARD still
    // counts as writable.
    return (protection & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                          PAGE_EXECUTE_WRITECOPY)) != 0;
}

inline bool IsExecutable(DWORD protection)
{
    return (protection & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                          PAGE_EXECUTE_WRITECOPY)) != 0;
}
