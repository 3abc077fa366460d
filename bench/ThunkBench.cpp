// What a call through each kind of callback costs, next to a plain call through a function
// pointer with the same arguments, measured in the same run; and then what making and destroying
// a callback costs ("Making and destroying, at scale" below). A program that prints figures; it
// asserts nothing about them, and they vary with the machine.
//
//     thunk_bench           aligned tables
//     thunk_bench --tsv     the same rows as  name<TAB>args<TAB>min<TAB>median<TAB>ratio
//                           lines (making and destroying as
//                           name<TAB>threads<TAB>low<TAB>median<TAB>ratio), with no header and
//                           nothing else on the standard output
//
// Every row is called with 0, 2 and 6 int arguments (the creation and lock rows with 2). Where
// a loop, a trampoline and a target happen to lie moves a row by a cycle or two, so every row
// runs in Copies copies, each an instance of its own: its own timing loop, its own callback (and
// so its own trampoline and slot) and its own target function, all at addresses of their own.
// Each figure is TSC ticks per call (on ARM64, ticks of the virtual counter, which runs at a
// fixed rate of its own, often far below the processor's clock), loop included, from Repeats
// runs of CallsPerRepeat calls of each copy: the median is the median of the copies' medians,
// the spread the lowest and the highest of those, and the minimum the median of the copies'
// minima. The ratio is the row's median over the median of the baseline, a plain __cdecl
// function pointer called with as many arguments (on x64 and ARM64, the one convention's plain
// pointer). The runs of all rows and copies are interleaved, and the baseline is listed once
// more as the last row: the distance between the two is the noise of the run. The output ends
// with the TSC rate, from std::chrono over the whole run of this table.
//
// Each copy calls through a pointer that the compiler cannot see through and adds up the
// results; a total that is not the expected one ends the program with a message and exit code
// 1, so no call can be folded away unnoticed.
//
// The caller-cleanup thunks (Ostrel, Pimbrel) write the caller's stack pointer and return
// address into their own trailer on every call and then execute it: a store into code that is
// about to run, which x86 processors answer with a pipeline flush. Their rows show what that
// costs.
#include <fcntl.h>
#include <intrin.h>
#include <io.h>
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <Thunk/Callback.h>
#include <Thunk/Compiler.h>
#if THUNK_X86
#include <Thunk/Thunks.h>  // the exact thunk classes, which are x86 code
#endif

// The direct member call must stay a call; the compiler may not even learn that its target
// has no side effects.
#if defined(_MSC_VER) && !defined(__clang__)
#define BENCH_NOINLINE __declspec(noinline)
#elif defined(__clang__)
#define BENCH_NOINLINE __attribute__((noinline))
#else
#define BENCH_NOINLINE __attribute__((noipa))
#endif

namespace {

// The time stamp: the TSC on x86 and x64, the virtual counter (CNTVCT_EL0) on ARM64.
inline uint64_t Ticks()
{
#if THUNK_ARM64 && defined(_MSC_VER) && !defined(__clang__)
    return _ReadStatusReg(ARM64_CNTVCT);
#elif THUNK_ARM64
    uint64_t ticks;
    __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
    return ticks;
#else
    return __rdtsc();
#endif
}

constexpr int Repeats = 51;
constexpr int CallsPerRepeat = 20000;

// Copies of every row, each an instance of its own. Odd, so that the median of the copies'
// medians is one copy's median.
constexpr size_t Copies = 5;
static_assert(Copies % 2 == 1, "the median of the copies is one of them");

// ---- What every row ends up calling.

template <size_t>
using Int = int;

// What every target computes: the object's bias with the arguments folded in, in order, so that
// a lost, swapped or misplaced argument or a wrong object changes the total.
template <class... A>
int Fold(int bias, A... a)
{
    int sum = bias;
    ((sum = 3 * sum + a), ...);
    return sum;
}

// The object that copy Copy of every row calls, of a class of its own: the targets are then
// functions of their own for each copy, and so are the adapters of callbacks, even of a member
// pointer, whose type names the class.
template <size_t Copy>
struct Counter {
    int bias;

    // Inline, so that a callback whose target is known at compile time can take it in.
    template <class... A>
    int __thiscall Sum(A... a) const
    {
        return Fold(bias, a...);
    }

    // The same, for the thunk classes that bind members of these conventions.
    template <class... A>
    int __stdcall StdcallSum(A... a) const
    {
        return Fold(bias, a...);
    }
    template <class... A>
    int __cdecl CdeclSum(A... a) const
    {
        return Fold(bias, a...);
    }

    template <class... A>
    BENCH_NOINLINE int OutOfLineSum(A... a) const
    {
        return Fold(bias, a...);
    }
};

// The objects, each with a bias of its own (set by main), so that a copy that reached another
// copy's object would show in its total. The plain functions reach theirs as a global, the
// others by address.
template <size_t Copy>
Counter<Copy> g_counter;

// A copy of `value` that the compiler knows nothing about.
template <class T>
T Opaque(T value)
{
    volatile T copy = value;
    return copy;
}

// ---- Caller conventions: the signature int CONVENTION(int, ...) and a plain function of it.

#define BENCH_CONVENTION(Tag, KEYWORD, NAME)         \
    struct Tag {                                     \
        static constexpr const char* Name = NAME;    \
        template <class... A>                        \
        using Function = int KEYWORD(A...);          \
        template <size_t Copy, class... A>           \
        static int KEYWORD Plain(A... a)             \
        {                                            \
            return Fold(g_counter<Copy>.bias, a...); \
        }                                            \
    };

#if THUNK_X86
BENCH_CONVENTION(Cdecl, __cdecl, "__cdecl")
BENCH_CONVENTION(Stdcall, __stdcall, "__stdcall")
BENCH_CONVENTION(Fastcall, __fastcall, "__fastcall")

using BaselineConvention = Cdecl;

// The baseline's first.
template <class Each>
void ForEachConvention(Each each)
{
    each(Cdecl());
    each(Stdcall());
    each(Fastcall());
}
#else
// Every keyword names the processor's one convention.
BENCH_CONVENTION(Native, , THUNK_X64 ? "x64" : "ARM64")

using BaselineConvention = Native;

template <class Each>
void ForEachConvention(Each each)
{
    each(Native());
}
#endif

#undef BENCH_CONVENTION

// ---- The timing loop, once.

// One copy of a row at one argument count, set up and ready to be timed.
class Loop {
public:
    virtual ~Loop() = default;
    // Makes CallsPerRepeat calls and returns the ticks that they took; adds their results to
    // `total`.
    virtual uint64_t Repeat(uint64_t& total) = 0;
};

// The loop of copy Copy of the row Row: calls call(i, i + 1, ...) with as many arguments as I
// has indices. `keep` holds what the calls go through for as long as the loop lives.
template <class Row, size_t Copy, class Call, size_t... I>
class RowLoop final : public Loop {
public:
    RowLoop(Call call, std::shared_ptr<const void> keep) : m_call(call), m_keep(std::move(keep)) {}

    uint64_t Repeat(uint64_t& total) override
    {
        // A local copy, which no call can change, so that it stays in a register.
        const Call call = m_call;
        uint64_t sum = 0;
        const uint64_t start = Ticks();
        for (int i = 0; i < CallsPerRepeat; ++i)
            sum += call((i + int(I))...);
        const uint64_t ticks = Ticks() - start;
        total += sum;
        return ticks;
    }

private:
    Call m_call;
    std::shared_ptr<const void> m_keep;
};

template <class Row, size_t Copy, class Call, size_t... I>
std::unique_ptr<Loop> LoopOf(Call call, std::index_sequence<I...>,
                             std::shared_ptr<const void> keep = nullptr)
{
    return std::make_unique<RowLoop<Row, Copy, Call, I...>>(call, std::move(keep));
}

// What a loop's results add up to over Repeats runs.
template <size_t... I>
uint64_t ExpectedTotal(int bias, std::index_sequence<I...>)
{
    uint64_t once = 0;
    for (int i = 0; i < CallsPerRepeat; ++i)
        once += Fold(bias, (i + int(I))...);
    return once * Repeats;
}

// ---- The rows. Each has a Name() and a Prepare<Self, Copy>(counter, arity) that sets up what
// copy Copy calls on `counter` and returns the loop that calls it with the arguments of
// `arity`. Self is the row as the table lists it (Again<Row> is a row of its own), for which the
// loop is instantiated. Everything that Prepare makes is an instance of its own for each Copy:
// the loop, the lambdas, the callback and its adapter, the target function.

template <int... Counts>
struct ArgumentCounts {};

struct Row {
    using Arities = ArgumentCounts<0, 2, 6>;
};

template <class Conv>
struct PlainCall : Row {
    static std::string Name() { return std::string("plain ") + Conv::Name + " pointer"; }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>&, std::index_sequence<I...> arity)
    {
        typename Conv::template Function<Int<I>...>* function =
            &Conv::template Plain<Copy, Int<I>...>;
        return LoopOf<Self, Copy>(Opaque(function), arity);
    }
};

struct MemberPointerCall : Row {
    static std::string Name() { return "member pointer, (object->*p)()"; }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>& counter, std::index_sequence<I...> arity)
    {
        Counter<Copy>* const object = Opaque(&counter);
        const auto member = Opaque(&Counter<Copy>::template Sum<Int<I>...>);
        return LoopOf<Self, Copy>([object, member](Int<I>... a) { return (object->*member)(a...); },
                                  arity);
    }
};

struct DirectMemberCall : Row {
    static std::string Name() { return "non-inlined member, object->f()"; }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>& counter, std::index_sequence<I...> arity)
    {
        Counter<Copy>* const object = Opaque(&counter);
        return LoopOf<Self, Copy>([object](Int<I>... a) { return object->OutOfLineSum(a...); },
                                  arity);
    }
};

struct StdFunctionCall : Row {
    static std::string Name() { return "std::function, lambda"; }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>& counter, std::index_sequence<I...> arity)
    {
        using Function = std::function<int(Int<I>...)>;
        const auto function =
            std::make_shared<const Function>([&counter](Int<I>... a) { return counter.Sum(a...); });
        const Function* const opaque = Opaque(function.get());
        return LoopOf<Self, Copy>([opaque](Int<I>... a) { return (*opaque)(a...); }, arity,
                                  function);
    }
};

// The three targets of a Callback.
struct Lambda {
    static constexpr const char* Name = "lambda";
    template <size_t Copy, class Signature, class... A>
    static Thunk::Callback<Signature> Bind(Counter<Copy>& counter)
    {
        return Thunk::Callback<Signature>([&counter](A... a) { return counter.Sum(a...); });
    }
};

struct FixedMethod {
    static constexpr const char* Name = "Method<&Counter::Sum>";
    template <size_t Copy, class Signature, class... A>
    static Thunk::Callback<Signature> Bind(Counter<Copy>& counter)
    {
        return Thunk::Callback<Signature>(&counter,
                                          Thunk::Method<&Counter<Copy>::template Sum<A...>>);
    }
};

struct MemberPointer {
    static constexpr const char* Name = "member pointer";
    template <size_t Copy, class Signature, class... A>
    static Thunk::Callback<Signature> Bind(Counter<Copy>& counter)
    {
        return Thunk::Callback<Signature>(&counter, &Counter<Copy>::template Sum<A...>);
    }
};

template <class Conv, class Target>
struct CallbackCall : Row {
    static std::string Name()
    {
        return std::string("Callback ") + Conv::Name + ", " + Target::Name;
    }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>& counter, std::index_sequence<I...> arity)
    {
        using Signature = typename Conv::template Function<Int<I>...>;
        const auto callback = std::make_shared<const Thunk::Callback<Signature>>(
            Target::template Bind<Copy, Signature, Int<I>...>(counter));
        return LoopOf<Self, Copy>(Opaque(callback->get()), arity, callback);
    }
};

// Creating a callback and destroying it again, per "call".
template <class Conv>
struct CreateAndDestroy : Row {
    using Arities = ArgumentCounts<2>;

    static std::string Name()
    {
        return std::string("create+destroy Callback ") + Conv::Name + ", lambda";
    }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>& counter, std::index_sequence<I...> arity)
    {
        using Signature = typename Conv::template Function<Int<I>...>;
        Counter<Copy>* const object = &counter;
        return LoopOf<Self, Copy>(
            [object](Int<I>... a) {
                const Thunk::Callback<Signature> callback(
                    [object](Int<I>... b) { return object->Sum(b...); });
                // An empty callback would show in the total.
                return callback ? Fold(object->bias, a...) : 0;
            },
            arity);
    }
};

// The pool's lock, an SRW lock, taken and released twice per "call": what creating and
// destroying a callback would spend on it if each took it once, as neither does on its common
// path.
struct LockTwice : Row {
    using Arities = ArgumentCounts<2>;

    static std::string Name() { return "SRW lock taken and released twice"; }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>& counter, std::index_sequence<I...> arity)
    {
        const auto lock = std::make_shared<SRWLOCK>();
        InitializeSRWLock(lock.get());
        SRWLOCK* const opaque = Opaque(lock.get());
        Counter<Copy>* const object = &counter;
        return LoopOf<Self, Copy>(
            [opaque, object](Int<I>... a) {
                AcquireSRWLockExclusive(opaque);
                ReleaseSRWLockExclusive(opaque);
                AcquireSRWLockExclusive(opaque);
                ReleaseSRWLockExclusive(opaque);
                return Fold(object->bias, a...);
            },
            arity, lock);
    }
};

// The baseline once more, last in every round: how far it lies from the first row is how far
// the figures can be trusted.
template <class Measured>
struct Again : Measured {
    static std::string Name() { return Measured::Name() + ", again"; }
};

// ---- The exact thunk classes, which exist on x86 only.

#if THUNK_X86

// The members that the thunk classes bind.
struct ThiscallMember {
    static constexpr const char* Name = "__thiscall";
    template <size_t Copy, class... A>
    static constexpr auto Of = &Counter<Copy>::template Sum<A...>;
};

struct StdcallMember {
    static constexpr const char* Name = "__stdcall";
    template <size_t Copy, class... A>
    static constexpr auto Of = &Counter<Copy>::template StdcallSum<A...>;
};

struct CdeclMember {
    static constexpr const char* Name = "__cdecl";
    template <size_t Copy, class... A>
    static constexpr auto Of = &Counter<Copy>::template CdeclSum<A...>;
};

template <class ThunkClass>
constexpr const char* ThunkName = nullptr;
template <>
constexpr const char* ThunkName<Thunk::Varrow> = "Varrow";
template <>
constexpr const char* ThunkName<Thunk::Kelvane> = "Kelvane";
template <>
constexpr const char* ThunkName<Thunk::Ostrel> = "Ostrel";
template <>
constexpr const char* ThunkName<Thunk::Pimbrel> = "Pimbrel";

// Pages in which a thunk can run, for as long as its loop lives.
class ExecutablePages {
public:
    explicit ExecutablePages(size_t size) : m_memory(Thunk::AllocateExecutable(size))
    {
        if (m_memory == nullptr)
            throw std::bad_alloc();
    }
    ExecutablePages(const ExecutablePages&) = delete;
    ExecutablePages& operator=(const ExecutablePages&) = delete;
    ~ExecutablePages() { Thunk::FreeExecutable(m_memory); }

    void* get() const { return m_memory; }

private:
    void* m_memory;
};

// ThunkClass, called as a Caller function, entering a member of the Member kind.
template <class ThunkClass, class Caller, class Member>
struct ThunkCall : Row {
    static std::string Name()
    {
        return std::string(ThunkName<ThunkClass>) + ", " + Member::Name + " member";
    }

    template <class Self, size_t Copy, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter<Copy>& counter, std::index_sequence<I...> arity)
    {
        const auto pages = std::make_shared<const ExecutablePages>(sizeof(ThunkClass));
        ThunkClass* const thunk = ::new (pages->get()) ThunkClass;
        thunk->SetObject(&counter);
        thunk->SetMethod(Thunk::MethodEntry(Member::template Of<Copy, Int<I>...>));
        using Function = typename Caller::template Function<Int<I>...>;
        return LoopOf<Self, Copy>(Opaque(reinterpret_cast<Function*>(thunk)), arity, pages);
    }
};

template <class Each>
void ForEachThunkRow(Each each)
{
    each(ThunkCall<Thunk::Varrow, Stdcall, StdcallMember>());
    each(ThunkCall<Thunk::Kelvane, Stdcall, ThiscallMember>());
    each(ThunkCall<Thunk::Ostrel, Cdecl, CdeclMember>());
    each(ThunkCall<Thunk::Ostrel, Cdecl, StdcallMember>());
    each(ThunkCall<Thunk::Pimbrel, Cdecl, ThiscallMember>());
}

#else

template <class Each>
void ForEachThunkRow(Each)
{}

#endif

// ---- The table.
//
// Every loop is set up first; then the loops run in rounds, each round running every copy of
// every row once: the first copy of every row in the order of the table, then the second, and
// so on. A stretch of time in which the machine is busier or its clock slower so falls on every
// row alike instead of on a few, and each median is taken over the same stretches of time as
// the baseline's.

class Table {
public:
    template <class Measured>
    void Add()
    {
        AddAll<Measured>(typename Measured::Arities());
    }

    void Run()
    {
        // One round first to warm up the processor, the caches and the branch predictors.
        uint64_t ignored = 0;
        InTurn([&](RowCopy& copy) { copy.loop->Repeat(ignored); });
        for (size_t round = 0; round < size_t(Repeats); ++round)
            InTurn([&](RowCopy& copy) { copy.ticks[round] = copy.loop->Repeat(copy.total); });
    }

    void Print(bool tabSeparated) const
    {
        if (!tabSeparated) {
            std::printf(
                "TSC ticks per call, loop included. Every row runs in %zu copies, each "
                "with a loop, a callback\nand a target of its own, %d times %d calls "
                "each, all rows and copies in turn.\n"
                "min, median: the median of the copies' minima, and of their medians."
                "\nlow, high: the lowest and the highest of the copies' "
                "medians.\nratio: median over the median of the first row with as many "
                "arguments.\n",
                Copies, Repeats, CallsPerRepeat);
            std::printf("\n%-*s %4s %8s %8s %7s %7s %7s\n", NameWidth, "row", "args", "min",
                        "median", "low", "high", "ratio");
        }
        double baseline[MostArguments + 1] = {};
        const std::string* group = nullptr;
        for (const Entry& entry : m_entries) {
            const Figures figures = FiguresOf(entry);
            if (baseline[entry.arguments] == 0)
                baseline[entry.arguments] = figures.median;
            const double ratio = figures.median / baseline[entry.arguments];
            if (tabSeparated) {
                std::printf("%s\t%d\t%.2f\t%.2f\t%.2f\n", entry.name.c_str(), entry.arguments,
                            figures.minimum, figures.median, ratio);
            } else {
                // A blank line between rows.
                if (group != nullptr && *group != entry.name)
                    std::printf("\n");
                group = &entry.name;
                std::printf("%-*s %4d %8.2f %8.2f %7.2f %7.2f %7.2f\n", NameWidth,
                            entry.name.c_str(), entry.arguments, figures.minimum, figures.median,
                            figures.lowest, figures.highest, ratio);
            }
        }
    }

    // Reports every copy whose results did not add up; true when all did.
    bool Check() const
    {
        bool right = true;
        for (const Entry& entry : m_entries) {
            for (size_t copy = 0; copy < Copies; ++copy) {
                const RowCopy& measured = entry.copies[copy];
                if (measured.total == measured.expected)
                    continue;
                std::fprintf(stderr,
                             "thunk_bench: %s with %d arguments, copy %zu: the results add up "
                             "to %llu, not %llu\n",
                             entry.name.c_str(), entry.arguments, copy,
                             static_cast<unsigned long long>(measured.total),
                             static_cast<unsigned long long>(measured.expected));
                right = false;
            }
        }
        return right;
    }

private:
    static constexpr int NameWidth = 44;
    static constexpr int MostArguments = 6;

    // One copy of an entry: its loop and what the loop measured.
    struct RowCopy {
        std::unique_ptr<Loop> loop;
        uint64_t expected;
        std::vector<uint64_t> ticks;
        uint64_t total;
    };

    // A row at one argument count, as printed.
    struct Entry {
        std::string name;
        int arguments;
        std::vector<RowCopy> copies;
    };

    // Ticks per call.
    struct Figures {
        double minimum;  // the median of the copies' fastest runs
        double median;   // the median of the copies' medians
        double lowest;   // the lowest of the copies' medians
        double highest;  // the highest of the copies' medians
    };

    static Figures FiguresOf(const Entry& entry)
    {
        std::vector<uint64_t> minima;
        std::vector<uint64_t> medians;
        for (const RowCopy& copy : entry.copies) {
            std::vector<uint64_t> ticks = copy.ticks;
            std::sort(ticks.begin(), ticks.end());
            minima.push_back(ticks.front());
            medians.push_back(ticks[ticks.size() / 2]);
        }
        std::sort(minima.begin(), minima.end());
        std::sort(medians.begin(), medians.end());
        const auto perCall = [](uint64_t ticks) { return double(ticks) / CallsPerRepeat; };
        return {perCall(minima[Copies / 2]), perCall(medians[Copies / 2]), perCall(medians.front()),
                perCall(medians.back())};
    }

    // Calls `each` for every copy of every entry, in the order of a round.
    template <class Each>
    void InTurn(Each each)
    {
        for (size_t copy = 0; copy < Copies; ++copy) {
            for (Entry& entry : m_entries)
                each(entry.copies[copy]);
        }
    }

    template <class Measured, int... Counts>
    void AddAll(ArgumentCounts<Counts...>)
    {
        static_assert(((Counts <= MostArguments) && ...),
                      "more arguments than the table has baselines for");
        (AddAt<Measured>(std::make_index_sequence<Counts>(), std::make_index_sequence<Copies>()),
         ...);
    }

    template <class Measured, size_t... I, size_t... Copy>
    void AddAt(std::index_sequence<I...> arity, std::index_sequence<Copy...>)
    {
        Entry entry{Measured::Name(), int(sizeof...(I)), {}};
        (entry.copies.push_back(RowCopy{
             Measured::template Prepare<Measured, Copy>(g_counter<Copy>, arity),
             ExpectedTotal(g_counter<Copy>.bias, arity), std::vector<uint64_t>(Repeats), 0}),
         ...);
        m_entries.push_back(std::move(entry));
    }

    std::vector<Entry> m_entries;
};

// ---- Making and destroying, at scale.
//
// What making a callback and destroying it again costs, on one thread and on eight at once,
// next to std::function from the same lambda: wall time per operation, the time from the
// threads' common start to the end of the last over all the threads' operations together, so
// that threads which do not slow each other down show a figure no higher than one thread's (as
// far as the machine has processors for them). Each figure is the median of CreationRuns runs,
// printed with the lowest and the highest. "10,000 live" makes that many callbacks on one thread
// and then destroys them all, per callback.

constexpr int CreationRuns = 7;
constexpr int OperationsPerThread = 200000;
constexpr int LiveAtOnce = 10000;

// One thread's share of a run: returns how many objects it made, for the check.
using Work = uint64_t (*)(int operations, int thread);

// What each operation hands its object to, out of the compiler's sight, so that neither can be
// folded away: the object is made and destroyed, never called.
BENCH_NOINLINE int Used(const std::function<int(int, int)>& function)
{
    return function ? 1 : 0;
}

BENCH_NOINLINE int Used(int(__cdecl* pointer)(int, int))
{
    return pointer != nullptr ? 1 : 0;
}

uint64_t StdFunctionsMadeAndDestroyed(int operations, int)
{
    int* const bias = Opaque(&g_counter<0>.bias);
    uint64_t total = 0;
    for (int i = 0; i < operations; ++i) {
        const std::function<int(int, int)> function(
            [bias](int a, int b) { return Fold(*bias, a, b); });
        total += unsigned(Used(function));
    }
    return total;
}

uint64_t CallbacksMadeAndDestroyed(int operations, int)
{
    int* const bias = Opaque(&g_counter<0>.bias);
    uint64_t total = 0;
    for (int i = 0; i < operations; ++i) {
        const Thunk::Callback<int __cdecl(int, int)> callback(
            [bias](int a, int b) { return Fold(*bias, a, b); });
        total += unsigned(Used(callback.get()));
    }
    return total;
}

template <class Made>
uint64_t ManyLiveThenAllDestroyed(int operations, int)
{
    int* const bias = Opaque(&g_counter<0>.bias);
    uint64_t total = 0;
    std::vector<Made> live;
    live.reserve(LiveAtOnce);
    for (int done = 0; done < operations; done += LiveAtOnce) {
        for (int i = 0; i < LiveAtOnce; ++i) {
            live.emplace_back([bias](int a, int b) { return Fold(*bias, a, b); });
            if constexpr (std::is_same_v<Made, std::function<int(int, int)>>)
                total += unsigned(Used(live.back()));
            else
                total += unsigned(Used(live.back().get()));
        }
        live.clear();
    }
    return total;
}

// What a thread's share adds up to: one for each object made.
uint64_t ExpectedOf(int operations)
{
    return uint64_t(operations);
}

constexpr int NameWidth = 48;

struct CreationRow {
    const char* name;
    int threads;
    Work work;
    double median = 0;  // ns per operation
    double lowest = 0;
    double highest = 0;
    bool right = true;
};

// One run: the threads wait at a common start, and the run ends with the last of them.
double TimeRun(CreationRow& row)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<uint64_t> totals(size_t(row.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            totals[size_t(t)] = row.work(OperationsPerThread, t);
        });
    }
    while (ready.load() < row.threads)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads)
        thread.join();
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    for (int t = 0; t < row.threads; ++t)
        row.right &= totals[size_t(t)] == ExpectedOf(OperationsPerThread);
    return elapsed.count() / (double(OperationsPerThread) * row.threads);
}

// Each Callback row after the std::function row that it is compared with.
std::vector<CreationRow> CreationRows()
{
    using Function = std::function<int(int, int)>;
    using Callback = Thunk::Callback<int __cdecl(int, int)>;
    return {
        {"std::function from a lambda, made+destroyed", 1, &StdFunctionsMadeAndDestroyed},
        {"Callback<int __cdecl(int, int)>, made+destroyed", 1, &CallbacksMadeAndDestroyed},
        {"std::function from a lambda, made+destroyed", 8, &StdFunctionsMadeAndDestroyed},
        {"Callback<int __cdecl(int, int)>, made+destroyed", 8, &CallbacksMadeAndDestroyed},
        {"10,000 std::function live, then all destroyed", 1, &ManyLiveThenAllDestroyed<Function>},
        {"10,000 Callback live, then all destroyed", 1, &ManyLiveThenAllDestroyed<Callback>},
    };
}

// Runs every row CreationRuns times, all rows in turn, after one round to warm up.
void MeasureCreation(std::vector<CreationRow>& rows)
{
    std::vector<std::vector<double>> runs(rows.size());
    for (int round = -1; round < CreationRuns; ++round) {
        for (size_t r = 0; r < rows.size(); ++r) {
            rows[r].right = true;
            const double perOperation = TimeRun(rows[r]);
            if (round >= 0)
                runs[r].push_back(perOperation);
        }
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        std::sort(runs[r].begin(), runs[r].end());
        rows[r].median = runs[r][runs[r].size() / 2];
        rows[r].lowest = runs[r].front();
        rows[r].highest = runs[r].back();
    }
}

// The rows, with the ratio of each to the std::function row with as many threads.
void PrintCreation(const std::vector<CreationRow>& rows, bool tabSeparated)
{
    if (!tabSeparated) {
        std::printf(
            "\nMaking and destroying: ns per operation, the run's wall time over all "
            "its threads' operations;\nthe median of %d runs of %d operations a thread, "
            "with the lowest and the highest.\nratio: median over the median of the "
            "std::function row with as many threads\n(for 10,000 live, of the 10,000 "
            "std::function row).\n\n%-*s %7s %8s %7s %7s %7s\n",
            CreationRuns, OperationsPerThread, NameWidth, "row", "threads", "median", "low", "high",
            "ratio");
    }
    const CreationRow* baseline = nullptr;
    for (const CreationRow& row : rows) {
        if (std::strstr(row.name, "std::function") != nullptr)
            baseline = &row;
        const double ratio = row.median / baseline->median;
        if (tabSeparated)
            std::printf("%s\t%d\t%.2f\t%.2f\t%.2f\n", row.name, row.threads, row.lowest, row.median,
                        ratio);
        else
            std::printf("%-*s %7d %8.2f %7.2f %7.2f %7.2f\n", NameWidth, row.name, row.threads,
                        row.median, row.lowest, row.highest, ratio);
    }
}

template <size_t... Copy>
void SetBiases(std::index_sequence<Copy...>)
{
    ((g_counter<Copy>.bias = Opaque(int(7 + Copy))), ...);
}

// Every row, in the order printed. The first row is the baseline; the exact thunk classes are
// listed in ForEachThunkRow.
void AddRows(Table& table)
{
    ForEachConvention([&](auto convention) { table.Add<PlainCall<decltype(convention)>>(); });
    table.Add<MemberPointerCall>();
    table.Add<DirectMemberCall>();
    table.Add<StdFunctionCall>();
    ForEachConvention([&](auto convention) {
        using Conv = decltype(convention);
        table.Add<CallbackCall<Conv, Lambda>>();
        table.Add<CallbackCall<Conv, FixedMethod>>();
        table.Add<CallbackCall<Conv, MemberPointer>>();
    });
    ForEachThunkRow([&](auto row) { table.Add<decltype(row)>(); });
    table.Add<CreateAndDestroy<BaselineConvention>>();
    table.Add<LockTwice>();
    table.Add<Again<PlainCall<BaselineConvention>>>();
}

}  // namespace

int main(int argc, char** argv)
{
    bool tabSeparated = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tsv") == 0) {
            tabSeparated = true;
        } else {
            std::fprintf(stderr, "usage: thunk_bench [--tsv]\n");
            return 2;
        }
    }

    // Lines that end in a bare LF, not the CR LF of a text stream, so that the last field
    // reads as a number to any tool.
    if (tabSeparated)
        _setmode(_fileno(stdout), _O_BINARY);

    SetBiases(std::make_index_sequence<Copies>());
    const auto startTime = std::chrono::steady_clock::now();
    const uint64_t startTicks = Ticks();
    Table table;
    try {
        AddRows(table);
        table.Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "thunk_bench: %s\n", error.what());
        return 1;
    }
    const uint64_t ticks = Ticks() - startTicks;
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - startTime;

    std::vector<CreationRow> creation = CreationRows();
    MeasureCreation(creation);

    table.Print(tabSeparated);
    PrintCreation(creation, tabSeparated);
    if (!tabSeparated)
        std::printf("\nWhole run: %.2f s, %.3f TSC ticks per ns.\n", elapsed.count() * 1e-9,
                    double(ticks) / elapsed.count());
    for (const CreationRow& row : creation) {
        if (!row.right) {
            std::fprintf(stderr, "thunk_bench: %s, %d threads: wrong results\n", row.name,
                         row.threads);
            return 1;
        }
    }
    if (!table.Check()) {
        std::fprintf(stderr, "thunk_bench: wrong results; the figures above mean nothing\n");
        return 1;
    }
    return 0;
}
