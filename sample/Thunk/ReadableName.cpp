#include "ReadableName.h"

#if defined(_MSC_VER)

// MSVC's names are readable already.
std::string ReadableName(const std::type_info& type)
{
    return type.name();
}

#else

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

// GCC and Clang give the mangled name; the ABI's demangler restores "Thunk::Varrow". Every type
// this is used for is a class.
std::string ReadableName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return std::string("class ") + (status == 0 ? demangled.get() : type.name());
}

#endif
