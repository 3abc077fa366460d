// Callbacks as the procedures of Windows enumerations that need no desktop: the locales of the
// system, and the resources of this program (CallerResources.rc).
#include <stdint.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

namespace {

using LocaleProcedure = BOOL __stdcall(LPWSTR, DWORD, LPARAM);
using ResourceNameProcedure = BOOL __stdcall(HMODULE, LPCWSTR, LPWSTR, LONG_PTR);

// Handed through the enumeration's LPARAM, to come back unchanged.
constexpr LPARAM Cookie = static_cast<LPARAM>(0xC00C1E5Au);

TEST(EnumSystemLocalesEx, ListsTheLocalesWithTheParameterGiven)
{
    std::vector<std::wstring> names;
    std::vector<LPARAM> parameters;
    // kernel32 is below this target: it must not throw.
    Thunk::Callback<LocaleProcedure> collect(
        [&](LPWSTR name, DWORD, LPARAM parameter) noexcept -> BOOL {
            // The wstring copies the characters, so the list does not depend on the enumeration's
            // buffer after the call returns.
            names.emplace_back(name);
            parameters.push_back(parameter);
            return TRUE;
        });

    ASSERT_TRUE(EnumSystemLocalesEx(collect.get(), LOCALE_WINDOWS, Cookie, nullptr))
        << GetLastError();

    // A set's count is 0 or 1, so the two checks below ask only whether a name was listed, not how
    // often.
    const std::set<std::wstring> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.count(L"en-US"), 1u);
    EXPECT_EQ(distinct.count(L"de-DE"), 1u);
    for (const std::wstring& name : names)
        EXPECT_TRUE(IsValidLocaleName(name.c_str())) << testing::PrintToString(name);
    // Each call adds one name and one parameter, so a vector of names.size() cookies compares the
    // parameter of every call at once.
    EXPECT_EQ(parameters, std::vector<LPARAM>(names.size(), Cookie));
}

TEST(EnumSystemLocalesEx, StopsWhenTheProcedureReturnsFalse)
{
    constexpr int CallsBeforeStop = 3;
    int calls = 0;
    // The first two calls give 1 < 3 and 2 < 3, so the listing goes on; the third gives 3 < 3,
    // which is FALSE and ends it.
    Thunk::Callback<LocaleProcedure> firstFew(
        [&calls](LPWSTR, DWORD, LPARAM) noexcept -> BOOL { return ++calls < CallsBeforeStop; });

    EnumSystemLocalesEx(firstFew.get(), LOCALE_WINDOWS, 0, nullptr);

    EXPECT_EQ(calls, CallsBeforeStop);
}

const wchar_t SampleType[] = L"THUNKSAMPLE";

// A resource name as text: "#7" for one given by number.
std::wstring NameOf(LPCWSTR name)
{
    // A name given by number is the number itself in the pointer's low 16 bits, not an address,
    // and must not be read as a string.
    if (IS_INTRESOURCE(name))
        return L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name));
    return name;
}

// A resource's data, which for the samples is UTF-16 text without a terminator.
std::wstring TextOf(HMODULE module, LPCWSTR type, LPCWSTR name)
{
    // FindResourceW takes the name before the type, the reverse of this function's own order.
    const HRSRC resource = FindResourceW(module, name, type);
    if (resource == nullptr)
        return L"<not found>";
    const HGLOBAL loaded = LoadResource(module, resource);
    const auto* text = static_cast<const wchar_t*>(LockResource(loaded));
    // The size is in bytes: "alpha" is 10 bytes, which makes 5 characters.
    return std::wstring(text, SizeofResource(module, resource) / sizeof(wchar_t));
}

struct ResourceSeen {
    HMODULE module;
    // Built directly from the type pointer, so the type must be a string and not a number, as
    // SampleType is.
    std::wstring type;
    std::wstring name;
    std::wstring text;
    LONG_PTR parameter;

    // Only the name orders the entries, so a set keeps just the first of two with the same name.
    bool operator<(const ResourceSeen& other) const { return name < other.name; }
};

TEST(EnumResourceNamesW, FindsExactlyTheResourcesOfTheTypeInThisProgram)
{
    const HMODULE program = GetModuleHandleW(nullptr);
    std::set<ResourceSeen> seen;
    size_t calls = 0;
    Thunk::Callback<ResourceNameProcedure> collect(
        [&](HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR parameter) noexcept -> BOOL {
            // Counted apart from the set, which would hide a resource reported twice: five calls
            // could still leave four entries.
            ++calls;
            // The data is loaded from inside the enumeration, with the handles it passes.
            seen.insert({module, type, NameOf(name), TextOf(module, type, name), parameter});
            return TRUE;
        });

    ASSERT_TRUE(EnumResourceNamesW(program, SampleType, collect.get(), Cookie)) << GetLastError();

    const std::set<ResourceSeen> expected = {
        {program, SampleType, L"ALPHA", L"alpha", Cookie},
        {program, SampleType, L"BRAVO", L"bravo", Cookie},
        {program, SampleType, L"CHARLIE", L"charlie", Cookie},
        {program, SampleType, L"#7", L"seven", Cookie},
    };
    EXPECT_EQ(calls, expected.size());
    // The loop below checks only the end of seen while advancing both iterators, so unequal sizes
    // must stop the test here.
    ASSERT_EQ(seen.size(), expected.size());
    // Both sets are sorted by name, "#7" first, so entries pair up whatever order the enumeration
    // used.
    for (auto found = seen.begin(), wanted = expected.begin(); found != seen.end();
         ++found, ++wanted) {
        SCOPED_TRACE(testing::PrintToString(wanted->name));
        EXPECT_EQ(found->module, wanted->module);
        EXPECT_EQ(found->type, wanted->type);
        EXPECT_EQ(found->name, wanted->name);
        EXPECT_EQ(found->text, wanted->text);
        EXPECT_EQ(found->parameter, wanted->parameter);
    }
}

TEST(EnumResourceNamesW, StopsWhenTheProcedureReturnsFalse)
{
    int calls = 0;
    Thunk::Callback<ResourceNameProcedure> firstOnly(
        [&calls](HMODULE, LPCWSTR, LPWSTR, LONG_PTR) noexcept -> BOOL {
            ++calls;
            // Ends the enumeration at the first of the four samples, so a count above 1 would mean
            // that the result was lost.
            return FALSE;
        });

    EnumResourceNamesW(GetModuleHandleW(nullptr), SampleType, firstOnly.get(), 0);

    EXPECT_EQ(calls, 1);
}

}  // namespace
