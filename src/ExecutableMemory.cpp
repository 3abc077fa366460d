// The storage of the exact classes (ExecutableMemory.h): pages that are readable, writable and
// executable at once, described to the unwinder where it needs that (UnwindInfo.h). A file of
// its own, so that a program that uses only Callback links none of this, nor the frame
// descriptions and entry stubs that it brings in.
#include <Thunk/ExecutableMemory.h>

#include "OperatingSystem.h"
#include "UnwindInfo.h"

namespace Thunk {

bool MakeStaticThunksExecutable()
{
    void* start;
    size_t size;
    if (!System::FindImageSection(THUNK_SECTION_NAME, start, size))
        return true;
    if (!System::MakeWritableCode(start, size))
        return false;
    if (!UnwindInfo::DescribeRegion(start, size)) {
        System::SetLastError(System::NotEnoughMemory);
        return false;
    }
    return true;
}

void* AllocateExecutable(size_t size)
{
    void* memory = System::AllocateWritableCode(size);
    if (memory != nullptr && !UnwindInfo::DescribeRegion(memory, size)) {
        System::FreeWritableCode(memory);
        System::SetLastError(System::NotEnoughMemory);
        return nullptr;
    }
    return memory;
}

void FreeExecutable(void* memory)
{
    if (memory != nullptr) {
        UnwindInfo::ForgetRegion(memory);
        System::FreeWritableCode(memory);
    }
}

}  // namespace Thunk
