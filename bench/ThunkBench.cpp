// What a call through each kind of callback costs, next to a plain call through a function
// pointer with the same arguments, measured in the same run. A program that prints figures; it
// asserts nothing about them, and they vary with the machine.
//
//     thunk_bench           an aligned table
//     thunk_bench --tsv     the same rows as  name<TAB>args<TAB>min<TAB>median<TAB>ratio
//                           lines, with no header and nothing else on the standard output
//
// Every row is called with 0, 2 and 6 int arguments (the creation row with 2). Each figure is TSC
// ticks per call (on ARM64, ticks of the virtual counter, which runs at a fixed rate of its own,
// often far below the processor's clock): the minimum and the median over Repeats runs of
// CallsPerRepeat calls, loop included. The ratio is the row's median over the median of the
// baseline, a plain __cdecl function pointer called with as many arguments (on x64 and ARM64,
// the one convention's plain pointer).
// The runs of all rows are interleaved, and the baseline is listed once more as the last row:
// the distance between the two is the noise of the run. The table ends with the TSC rate, from
// std::chrono over the whole run.
//
// Each row runs its own instance of the timing loop, calls through a pointer that the compiler
// cannot see through, and adds up the results; a total that is not the expected one ends the
// program with a message and exit code 1, so no call can be folded away unnoticed.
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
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

// ---- What every row ends up calling.

template <size_t>
using Int = int;

// Every target computes the same thing: the object's bias with the arguments folded in, in
// order, so that a lost, swapped or misplaced argument or a wrong object changes the total.
struct Counter {
    int bias;

    // Inline, so that a callback whose target is known at compile time can take it in.
    template <class... A>
    int __thiscall Sum(A... a) const
    {
        int sum = bias;
        ((sum = 3 * sum + a), ...);
        return sum;
    }

    // The same, for the thunk classes that bind members of these conventions.
    template <class... A>
    int __stdcall StdcallSum(A... a) const
    {
        return Sum(a...);
    }
    template <class... A>
    int __cdecl CdeclSum(A... a) const
    {
        return Sum(a...);
    }

    template <class... A>
    BENCH_NOINLINE int OutOfLineSum(A... a) const
    {
        return Sum(a...);
    }
};

// The object of every row. The plain functions reach it as a global, the others by address.
Counter g_counter;

// A copy of `value` that the compiler knows nothing about.
template <class T>
T Opaque(T value)
{
    volatile T copy = value;
    return copy;
}

// ---- Caller conventions: the signature int CONVENTION(int, ...) and a plain function of it.

#define BENCH_CONVENTION(Tag, KEYWORD, NAME)        \
    struct Tag {                                   \
        static constexpr const char* Name = NAME;  \
        template <class... A>                      \
        using Function = int KEYWORD(A...);        \
        template <class... A>                      \
        static int KEYWORD Plain(A... a)           \
        {                                          \
            return g_counter.Sum(a...);            \
        }                                          \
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

// One row at one argument count, set up and ready to be timed.
class Loop {
public:
    virtual ~Loop() = default;
    // Makes CallsPerRepeat calls and returns the ticks that they took; adds their results to
    // `total`.
    virtual uint64_t Repeat(uint64_t& total) = 0;
};

// The loop of the row Row: calls call(i, i + 1, ...) with as many arguments as I has indices.
// `keep` holds what the calls go through for as long as the loop lives.
template <class Row, class Call, size_t... I>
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

template <class Row, class Call, size_t... I>
std::unique_ptr<Loop> LoopOf(Call call, std::index_sequence<I...>,
                             std::shared_ptr<const void> keep = nullptr)
{
    return std::make_unique<RowLoop<Row, Call, I...>>(call, std::move(keep));
}

// What a loop's results add up to over Repeats runs.
template <size_t... I>
uint64_t ExpectedTotal(const Counter& counter, std::index_sequence<I...>)
{
    uint64_t once = 0;
    for (int i = 0; i < CallsPerRepeat; ++i)
        once += counter.Sum((i + int(I))...);
    return once * Repeats;
}

// ---- The rows. Each has a Name() and a Prepare<Self>(counter, arity) that sets up what it
// calls and returns the loop that calls it with the arguments of `arity`. Self is the row as the
// table lists it (Again<Row> is a row of its own), for which the loop is instantiated.

template <int... Counts>
struct ArgumentCounts {};

struct Row {
    using Arities = ArgumentCounts<0, 2, 6>;
};

template <class Conv>
struct PlainCall : Row {
    static std::string Name() { return std::string("plain ") + Conv::Name + " pointer"; }

    template <class Self, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter&, std::index_sequence<I...> arity)
    {
        typename Conv::template Function<Int<I>...>* function = &Conv::template Plain<Int<I>...>;
        return LoopOf<Self>(Opaque(function), arity);
    }
};

struct MemberPointerCall : Row {
    static std::string Name() { return "member pointer, (object->*p)()"; }

    template <class Self, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter& counter, std::index_sequence<I...> arity)
    {
        Counter* const object = Opaque(&counter);
        const auto member = Opaque(&Counter::Sum<Int<I>...>);
        return LoopOf<Self>([object, member](Int<I>... a) { return (object->*member)(a...); },
                            arity);
    }
};

struct DirectMemberCall : Row {
    static std::string Name() { return "non-inlined member, object->f()"; }

    template <class Self, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter& counter, std::index_sequence<I...> arity)
    {
        Counter* const object = Opaque(&counter);
        return LoopOf<Self>([object](Int<I>... a) { return object->OutOfLineSum(a...); }, arity);
    }
};

struct StdFunctionCall : Row {
    static std::string Name() { return "std::function, lambda"; }

    template <class Self, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter& counter, std::index_sequence<I...> arity)
    {
        using Function = std::function<int(Int<I>...)>;
        const auto function =
            std::make_shared<const Function>([&counter](Int<I>... a) { return counter.Sum(a...); });
        const Function* const opaque = Opaque(function.get());
        return LoopOf<Self>([opaque](Int<I>... a) { return (*opaque)(a...); }, arity, function);
    }
};

// The three targets of a Callback.
struct Lambda {
    static constexpr const char* Name = "lambda";
    template <class Signature, class... A>
    static Thunk::Callback<Signature> Bind(Counter& counter)
    {
        return Thunk::Callback<Signature>([&counter](A... a) { return counter.Sum(a...); });
    }
};

struct FixedMethod {
    static constexpr const char* Name = "Method<&Counter::Sum>";
    template <class Signature, class... A>
    static Thunk::Callback<Signature> Bind(Counter& counter)
    {
        return Thunk::Callback<Signature>(&counter, Thunk::Method<&Counter::Sum<A...>>);
    }
};

struct MemberPointer {
    static constexpr const char* Name = "member pointer";
    template <class Signature, class... A>
    static Thunk::Callback<Signature> Bind(Counter& counter)
    {
        return Thunk::Callback<Signature>(&counter, &Counter::Sum<A...>);
    }
};

template <class Conv, class Target>
struct CallbackCall : Row {
    static std::string Name()
    {
        return std::string("Callback ") + Conv::Name + ", " + Target::Name;
    }

    template <class Self, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter& counter, std::index_sequence<I...> arity)
    {
        using Signature = typename Conv::template Function<Int<I>...>;
        const auto callback = std::make_shared<const Thunk::Callback<Signature>>(
            Target::template Bind<Signature, Int<I>...>(counter));
        return LoopOf<Self>(Opaque(callback->get()), arity, callback);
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

    template <class Self, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter& counter, std::index_sequence<I...> arity)
    {
        using Signature = typename Conv::template Function<Int<I>...>;
        Counter* const object = &counter;
        return LoopOf<Self>(
            [object](Int<I>... a) {
                const Thunk::Callback<Signature> callback(
                    [object](Int<I>... b) { return object->Sum(b...); });
                // An empty callback would show in the total.
                return callback ? object->Sum(a...) : 0;
            },
            arity);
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
    template <class... A>
    static constexpr auto Of = &Counter::Sum<A...>;
};

struct StdcallMember {
    static constexpr const char* Name = "__stdcall";
    template <class... A>
    static constexpr auto Of = &Counter::StdcallSum<A...>;
};

struct CdeclMember {
    static constexpr const char* Name = "__cdecl";
    template <class... A>
    static constexpr auto Of = &Counter::CdeclSum<A...>;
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

    template <class Self, size_t... I>
    static std::unique_ptr<Loop> Prepare(Counter& counter, std::index_sequence<I...> arity)
    {
        const auto pages = std::make_shared<const ExecutablePages>(sizeof(ThunkClass));
        ThunkClass* const thunk = ::new (pages->get()) ThunkClass;
        thunk->SetObject(&counter);
        thunk->SetMethod(Thunk::MethodEntry(Member::template Of<Int<I>...>));
        using Function = typename Caller::template Function<Int<I>...>;
        return LoopOf<Self>(Opaque(reinterpret_cast<Function*>(thunk)), arity, pages);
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
{
}

#endif

// ---- The table.
//
// Every loop is set up first; then the loops run in rounds, each round running every loop once,
// in the order of the table. A stretch of time in which the machine is busier or its clock
// slower so falls on every row alike instead of on a few, and each median is taken over the
// same stretches of time as the baseline's.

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
        for (Entry& entry : m_entries)
            entry.loop->Repeat(ignored);
        for (int round = 0; round < Repeats; ++round) {
            for (Entry& entry : m_entries)
                entry.ticks[size_t(round)] = entry.loop->Repeat(entry.total);
        }
    }

    void Print(bool tabSeparated) const
    {
        if (!tabSeparated) {
            std::printf("TSC ticks per call: min and median of %d runs of %d calls each, loop "
                        "included.\nratio: median over the median of the first row with as "
                        "many arguments.\n",
                        Repeats, CallsPerRepeat);
            std::printf("\n%-*s %4s %8s %8s %7s\n", NameWidth, "row", "args", "min", "median",
                        "ratio");
        }
        double baseline[MostArguments + 1] = {};
        const std::string* group = nullptr;
        for (const Entry& entry : m_entries) {
            std::vector<uint64_t> ticks = entry.ticks;
            std::sort(ticks.begin(), ticks.end());
            const double minimum = double(ticks.front()) / CallsPerRepeat;
            const double median = double(ticks[ticks.size() / 2]) / CallsPerRepeat;
            if (baseline[entry.arguments] == 0)
                baseline[entry.arguments] = median;
            const double ratio = median / baseline[entry.arguments];
            if (tabSeparated) {
                std::printf("%s\t%d\t%.2f\t%.2f\t%.2f\n", entry.name.c_str(), entry.arguments,
                            minimum, median, ratio);
            } else {
                // A blank line between rows.
                if (group != nullptr && *group != entry.name)
                    std::printf("\n");
                group = &entry.name;
                std::printf("%-*s %4d %8.2f %8.2f %7.2f\n", NameWidth, entry.name.c_str(),
                            entry.arguments, minimum, median, ratio);
            }
        }
    }

    // Reports every loop whose results did not add up; true when all did.
    bool Check() const
    {
        bool right = true;
        for (const Entry& entry : m_entries) {
            if (entry.total == entry.expected)
                continue;
            std::fprintf(stderr,
                         "thunk_bench: %s with %d arguments: the results add up to %llu, "
                         "not %llu\n",
                         entry.name.c_str(), entry.arguments,
                         static_cast<unsigned long long>(entry.total),
                         static_cast<unsigned long long>(entry.expected));
            right = false;
        }
        return right;
    }

private:
    static constexpr int NameWidth = 44;
    static constexpr int MostArguments = 6;

    struct Entry {
        std::string name;
        int arguments;
        uint64_t expected;
        std::unique_ptr<Loop> loop;
        std::vector<uint64_t> ticks;
        uint64_t total;
    };

    template <class Measured, int... Counts>
    void AddAll(ArgumentCounts<Counts...>)
    {
        static_assert(((Counts <= MostArguments) && ...),
                      "more arguments than the table has baselines for");
        (AddAt<Measured>(std::make_index_sequence<Counts>()), ...);
    }

    template <class Measured, size_t... I>
    void AddAt(std::index_sequence<I...> arity)
    {
        m_entries.push_back(Entry{Measured::Name(), int(sizeof...(I)),
                                  ExpectedTotal(g_counter, arity),
                                  Measured::template Prepare<Measured>(g_counter, arity),
                                  std::vector<uint64_t>(Repeats), 0});
    }

    std::vector<Entry> m_entries;
};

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

    g_counter.bias = Opaque(7);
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

    table.Print(tabSeparated);
    if (!tabSeparated)
        std::printf("\nWhole run: %.2f s, %.3f TSC ticks per ns.\n", elapsed.count() * 1e-9,
                    double(ticks) / elapsed.count());
    if (!table.Check()) {
        std::fprintf(stderr, "thunk_bench: wrong results; the figures above mean nothing\n");
        return 1;
    }
    return 0;
}
