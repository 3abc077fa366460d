/*
 * Makes one named section of the running image writable and executable in place, found through the
 * image's own headers, and hands out separate memory with the same protection.
 */
#include <Thunk/ExecutableMemory.h>

#include <string.h>
#include <windows.h>

// The image that this code is linked into; provided by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace Thunk {
namespace {

// A string literal must fit with its terminator, so the name has at most seven characters; zeros
// fill the rest.
const char StaticThunkSection[IMAGE_SIZEOF_SHORT_NAME] = THUNK_SECTION_NAME;

const IMAGE_SECTION_HEADER* FindSection(const IMAGE_DOS_HEADER& image, const char* name)
{
    const unsigned char* base = reinterpret_cast<const unsigned char*>(&image);
    const IMAGE_NT_HEADERS* headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + image.e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        // All eight bytes count, padding included, so a longer name that merely starts the same
        // does not match.
        if (memcmp(section->Name, name, IMAGE_SIZEOF_SHORT_NAME) == 0)
            return section;
    }
    return nullptr;
}

}  // namespace

bool MakeStaticThunksExecutable()
{
    const IMAGE_SECTION_HEADER* section = FindSection(__ImageBase, StaticThunkSection);
    // An image without the section has nothing to change, which counts as success.
    if (section == nullptr)
        return true;
    unsigned char* start = reinterpret_cast<unsigned char*>(&__ImageBase) + section->VirtualAddress;
    // VirtualProtect fails without somewhere to store the old protection, even though it is not
    // used here.
    DWORD previous;
    return VirtualProtect(start, section->Misc.VirtualSize, PAGE_EXECUTE_READWRITE, &previous) !=
           FALSE;
}

void* AllocateExecutable(size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
}

void FreeExecutable(void* memory)
{
    // MEM_RELEASE requires size 0 and the exact address that VirtualAlloc returned; it frees the
    // whole allocation.
    if (memory != nullptr)
        VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace Thunk
