// Targets that are null, each with the message that the library's creation error must give.
// Shared by the tests of a library with exceptions (CallbackError) and without (the message and
// the end of the program).
#pragma once

#include <functional>

#include <Thunk/Callback.h>

#include "Number.h"

namespace NullTargets {

// Pairs ways of creating a callback from a null or empty target with the text that the failure
// must give. Each row of Rows holds a lambda without captures, kept as a plain function pointer,
// so a test can walk the table and call construct. The lambda passes its target to Construct,
// which creates a local Thunk::Callback of the chosen signature.
struct Object {
    int __stdcall Add(int a, int b) { return a + b + base; }
    int base = 0;
};

// A real object, so that the null member pointer is the only fault in its row.
inline Object g_object;

struct Row {
    const char* what;
    void (*construct)();
    const char* message;
};

constexpr const char* NullObject = "Thunk::Callback: the object pointer is null";
constexpr const char* NullMember = "Thunk::Callback: the pointer to a member function is null";
constexpr const char* NullFunction = "Thunk::Callback: the function pointer is null";
constexpr const char* EmptyTarget =
    "Thunk::Callback: the target is empty: its operator bool gives false";

// Signature is named by the caller and From is deduced, so a null must be cast to its pointer type
// first: a bare nullptr would arrive as std::nullptr_t.
template <class Signature, class... From>
void Construct(From... from)
{
    Thunk::Callback<Signature> callback(from...);
}

using InRegister = int __cdecl(int, int);
using ThroughThreadWord = Number __cdecl(Number, int);
using Member = int (__stdcall Object::*)(int, int);
using Function = int(__cdecl*)(int, int);

inline const Row Rows[] = {
    {"a null object with a member pointer",
     [] { Construct<InRegister>(static_cast<Object*>(nullptr), &Object::Add); }, NullObject},
    {"a null object with a member pointer, thread handoff",
     [] { Construct<ThroughThreadWord>(static_cast<Object*>(nullptr), &Object::Add); }, NullObject},
    {"a null object with Thunk::Method",
     [] { Construct<InRegister>(static_cast<Object*>(nullptr), Thunk::Method<&Object::Add>); },
     NullObject},
    {"a null pointer to a member function",
     [] { Construct<InRegister>(&g_object, static_cast<Member>(nullptr)); }, NullMember},
    {"a null function pointer", [] { Construct<InRegister>(static_cast<Function>(nullptr)); },
     NullFunction},
    {"an empty std::function", [] { Construct<ThroughThreadWord>(std::function<int(int, int)>()); },
     EmptyTarget},
};

}  // namespace NullTargets
