// The exact classes' refusal of an entry that cannot be code; see MethodEntry.h.
#include <Thunk/MethodEntry.h>

#include <stdint.h>
#include <string.h>

#include "OperatingSystem.h"

namespace Thunk {
namespace detail {
namespace {

// Appends `text` at `end` and returns the new end.
char* Append(char* end, const char* text)
{
    const size_t length = strlen(text);
    memcpy(end, text, length);
    return end + length;
}

}  // namespace

void RefuseEntry(const char* thunkClass, const void* entry)
{
    const uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(entry));
    char hex[] = "0x00000000";
    for (int digit = 0; digit < 8; ++digit)
        hex[9 - digit] = "0123456789ABCDEF"[(address >> (4 * digit)) & 0xF];

    char message[256];
    char* end = Append(message, thunkClass);
    end = Append(end, "::SetMethod: ");
    end = Append(end, hex);
    end = Append(end,
                 " cannot be the entry of a function: no code lies in the first or the last 64 KiB "
                 "(with GCC's and Clang's ABI, MethodEntry of a virtual member gives its vtable "
                 "offset + 1); ending the program");
    *end = '\0';
    System::EndProgram(message, BadEntryExitCode);
}

}  // namespace detail
}  // namespace Thunk
