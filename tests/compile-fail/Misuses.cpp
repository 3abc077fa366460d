// Misuses of Thunk::Callback (and of Thunk::MethodEntry, on x86), each under the name of its test,
// and one correct use of every constructor (AcceptsEveryConstructorForm), which shows that all
// around the snippets compiles. CMakeLists.txt compiles each snippet alone and checks its first
// error line.
#include <Thunk/Callback.h>
#if THUNK_X86
#include <Thunk/MethodEntry.h>
#endif

#include <memory>
#include <string>
#include <utility>

namespace {

// The members differ in constness, exception specification, result type and kind, so that a
// snippet can break one rule while the rest of its line stays valid.
struct Widget {
    int Twice(int value) { return 2 * value; }
    int Peek(int value) const { return value + count; }
    int Safe(int value) noexcept { return value + 1; }
    std::string Name(int) { return "widget"; }
    int count = 0;
};

// Unrelated to Widget by inheritance, so a Gadget* does not convert to the object pointer that a
// Widget member needs.
struct Gadget {};

// A target that can be neither copied nor moved: built in place or not at all.
struct Immovable {
    // The defaults let one type be built from no, one or two arguments. Inside the initializer
    // base is the parameter, not the member: (1, 2) stores 3.
    explicit Immovable(int base = 0, int more = 0) : base(base + more) {}
    // Declaring the copy constructor, even as deleted, also keeps the compiler from declaring a
    // move constructor.
    Immovable(const Immovable&) = delete;
    Immovable& operator=(const Immovable&) = delete;
    int operator()(int value) const { return value + base; }
    int base;
};

int Negate(int value)
{
    return -value;
}

using Signature = int __cdecl(int);

// At namespace scope because most snippets are namespace-scope declarations that take these
// addresses.
Widget widget;
// Needs no initializer because Widget's data member has a default one; without that, a const
// object declared this way would not compile.
const Widget constWidget;
Gadget gadget;

}  // namespace

#if defined(AcceptsEveryConstructorForm)
void Use()
{
    Thunk::Callback<Signature> empty;
    Thunk::Callback<Signature> callable([](int value) { return value; });
    Thunk::Callback<int __stdcall(int)> member(&widget, &Widget::Twice);
    Thunk::Callback<int __fastcall(int)> constMember(&constWidget, &Widget::Peek);
    Thunk::Callback<Signature> method(&widget, Thunk::Method<&Widget::Twice>);
    // The move is required: a callback does not copy, as RejectsACopyConstruction checks.
    Thunk::Callback<Signature> moved(std::move(callable));
    empty = std::move(method);
    using NoexceptSignature = int __cdecl(int) noexcept;
    // Since C++17 noexcept is part of the function type, so this signature is a different template
    // argument, and the lambda has to be declared noexcept too.
    Thunk::Callback<NoexceptSignature> noexceptCallable([](int value) noexcept { return value; });
    Thunk::Callback<NoexceptSignature> noexceptMember(&widget, &Widget::Safe);
    Thunk::Callback<NoexceptSignature> noexceptMethod(&widget, Thunk::Method<&Widget::Safe>);
    // The arguments after the tag go to Immovable's constructor, giving a base of 1 here, 0 with
    // no arguments and 3 for 1 and 2.
    Thunk::Callback<Signature> inPlace(std::in_place_type<Immovable>, 1);
    Thunk::Callback<Signature> inPlaceFromNothing(std::in_place_type<Immovable>);
    Thunk::Callback<Signature> inPlaceFromTwo(std::in_place_type<Immovable>, 1, 2);
    inPlace = nullptr;
}
#elif defined(RejectsASignatureThatIsNotAFunctionType)
Thunk::Callback<int> callback;
#elif defined(RejectsAVariadicSignature)
Thunk::Callback<int __cdecl(const char*, ...)> callback;
#elif defined(RejectsAThiscallSignature)
Thunk::Callback<int __thiscall(int)> callback;
#elif defined(RejectsATargetThatCannotTakeTheParameters)
Thunk::Callback<Signature> callback([](const char*) { return 0; });
#elif defined(RejectsATargetWhoseResultDoesNotConvert)
Thunk::Callback<Signature> callback([](int) { return std::string(); });
#elif defined(RejectsAMemberPointerWithoutItsObject)
Thunk::Callback<Signature> callback(&Widget::Twice);
#elif defined(RejectsAnObjectWithAPointerToADataMember)
Thunk::Callback<Signature> callback(&widget, &Widget::count);
#elif defined(RejectsAnObjectWithAFreeFunction)
Thunk::Callback<Signature> callback(&widget, &Negate);
#elif defined(RejectsAMemberOfAnotherClass)
Thunk::Callback<Signature> callback(&gadget, &Widget::Twice);
#elif defined(RejectsANonConstMemberOfAConstObject)
// Twice is not const, so calling it here would drop the object's const; Peek is accepted for the
// same object.
Thunk::Callback<Signature> callback(&constWidget, &Widget::Twice);
#elif defined(RejectsAMemberThatCannotTakeTheParameters)
Thunk::Callback<int __cdecl(const char*)> callback(&widget, &Widget::Twice);
#elif defined(RejectsAMemberWhoseResultDoesNotConvert)
Thunk::Callback<Signature> callback(&widget, &Widget::Name);
#elif defined(RejectsAMethodOfADataMember)
Thunk::Callback<Signature> callback(&widget, Thunk::Method<&Widget::count>);
#elif defined(RejectsAMethodOfAnotherClass)
Thunk::Callback<Signature> callback(&gadget, Thunk::Method<&Widget::Twice>);
#elif defined(RejectsAMethodWhoseResultDoesNotConvert)
Thunk::Callback<Signature> callback(&widget, Thunk::Method<&Widget::Name>);
#elif defined(RejectsANullMethod)
// The cast gives the null a member pointer type. As a template argument it is a constant, so it
// can be refused while compiling.
Thunk::Callback<Signature> callback(&widget,
                                    Thunk::Method<static_cast<int (Widget::*)(int)>(nullptr)>);
#elif defined(RejectsAThrowingTargetForANoexceptSignature)
// The body cannot throw, but the lambda is not declared noexcept, and the declaration is what
// counts.
Thunk::Callback<int __cdecl(int) noexcept> callback([](int value) { return value; });
#elif defined(RejectsAThrowingResultConversionForANoexceptSignature)
// The lambda itself is noexcept; what may throw is making the std::string result from its const
// char*, which can allocate.
Thunk::Callback<std::string __cdecl(int) noexcept> callback([](int) noexcept { return "text"; });
#elif defined(RejectsAThrowingMemberForANoexceptSignature)
Thunk::Callback<int __cdecl(int) noexcept> callback(&widget, &Widget::Twice);
#elif defined(RejectsAnObjectGivenByReference)
Thunk::Callback<Signature> callback(widget, &Widget::Twice);
#elif defined(RejectsANullPointerLiteralForTheObject)
// A bare nullptr has the type std::nullptr_t, which names no class, unlike a Widget* that happens
// to be null.
Thunk::Callback<Signature> callback(nullptr, &Widget::Twice);
#elif defined(RejectsANullPointerLiteralForTheObjectOfAMethod)
Thunk::Callback<Signature> callback(nullptr, Thunk::Method<&Widget::Twice>);
#elif defined(RejectsAnInPlaceTargetThatCannotBeConstructedFromTheArguments)
Thunk::Callback<Signature> callback(std::in_place_type<Immovable>, "text");
#elif defined(RejectsAnInPlaceTargetOfAReferenceType)
// The temporary ends with this declaration, so a target kept as a reference to it would dangle.
Thunk::Callback<Signature> callback(std::in_place_type<const Immovable&>, Immovable(1));
#elif defined(RejectsAnInPlaceMemberPointer)
Thunk::Callback<Signature> callback(std::in_place_type<int (Widget::*)(int)>, &Widget::Twice);
#elif defined(RejectsAnObjectWithoutItsMember)
Thunk::Callback<Signature> callback(&widget);
#elif defined(RejectsATargetThatCannotBeCopiedIn)
// The captured unique_ptr makes the closure movable but not copyable; the body does not need it.
auto unique = [owned = std::unique_ptr<int>()](int value) { return value; };
// Passed by name, the closure is an lvalue, so storing it would take a copy.
Thunk::Callback<Signature> callback(unique);
#elif defined(RejectsTheExactClassesOffX86)
#include <Thunk/Thunks.h>
#elif defined(RejectsAMethodEntryOfAFunctionPointer)
const void* entry = Thunk::MethodEntry(&Negate);
#elif defined(RejectsACopyConstruction)
Thunk::Callback<Signature> original([](int value) { return value; });
Thunk::Callback<Signature> copy(original);
#elif defined(RejectsACopyAssignment)
void Assign(Thunk::Callback<Signature>& target, const Thunk::Callback<Signature>& source)
{
    // The source is const, so move assignment cannot bind to it and only a copy could serve.
    target = source;
}
#else
// A misspelt name would otherwise compile nothing, and so pass for a correct use.
#error "no snippet selected: define the name of one of the tests"
#endif
