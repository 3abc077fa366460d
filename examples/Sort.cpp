// Capturing lambdas as the comparators of qsort and bsearch.
//
// qsort and bsearch take a plain int (__cdecl*)(const void*, const void*) and no context
// pointer, so a plain function could reach a key table only through a global. A Callback of
// exactly that type carries a lambda that captures the table by reference. The same goes for
// any C interface that takes a function and nothing to pass it.
//
// What to know:
//  - The C runtime's comparators are __cdecl; Signature says so, and the Callback follows it.
//  - The pointer lives as long as the Callback; the table, captured by reference, must too.
//  - The C runtime stands between qsort and the lambda: no exception may leave the lambda.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include <Thunk/Callback.h>

using Comparator = int __cdecl(const void*, const void*);

static int Compare(int left, int right)
{
    return (left > right) - (left < right);
}

int main()
{
    // The key table: the order comes from here, not from the names.
    const std::map<std::string_view, int> cents = {{"apple", 45}, {"banana", 30}, {"cherry", 120},
                                                   {"date", 95},  {"fig", 60},    {"kiwi", 210}};
    const char* fruit[] = {"fig", "cherry", "apple", "kiwi", "banana", "date"};
    const std::size_t count = sizeof fruit / sizeof *fruit;

    // Every name sorted is in the table; find() cannot throw, at() could.
    const auto price = [&cents](const void* element) noexcept {
        return cents.find(*static_cast<const char* const*>(element))->second;
    };

    Thunk::Callback<Comparator> byPrice([&price](const void* left, const void* right) noexcept {
        return Compare(price(left), price(right));
    });
    std::qsort(fruit, count, sizeof *fruit, byPrice.get());

    std::printf("by price:\n");
    for (const char* name : fruit)
        std::printf("  %-6s %3d cents\n", name, cents.find(name)->second);

    // bsearch hands the comparator the key first and an element second.
    Thunk::Callback<Comparator> priceIs([&price](const void* key, const void* element) noexcept {
        return Compare(*static_cast<const int*>(key), price(element));
    });
    for (const int wanted : {95, 100}) {
        const void* found = std::bsearch(&wanted, fruit, count, sizeof *fruit, priceIs.get());
        std::printf("%d cents buys: %s\n", wanted,
                    found != nullptr ? *static_cast<const char* const*>(found) : "nothing");
    }
    return 0;
}
