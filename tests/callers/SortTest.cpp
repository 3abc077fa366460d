// Capturing lambdas as the __cdecl comparators of the C runtime's qsort and bsearch: the order
// comes from a ranking that only the lambda holds, so that a comparator that lost its captures
// could not produce it.
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include <Thunk/Callback.h>

namespace {

using Comparator = int __cdecl(const void*, const void*);

// Items are ids into the ranking; rank[id] is where that item belongs.
struct SortCase {
    const char* name;
    std::vector<int> rank;
    std::vector<int> items;
    std::vector<int> sorted;
};

const SortCase SortCases[] = {
    {"Reversed", {5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}},
    {"Shuffled", {3, 0, 5, 1, 4, 2}, {0, 1, 2, 3, 4, 5}, {1, 3, 5, 0, 4, 2}},
    {"AlreadyInOrder", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
    {"WithRepeats", {2, 0, 1}, {0, 2, 1, 0, 2, 1, 1}, {1, 1, 1, 2, 2, 0, 0}},
    {"One", {0}, {0}, {0}},
};

// Whether p points at one of the count ints at base.
bool PointsInto(const void* p, const int* base, size_t count)
{
    const int* item = static_cast<const int*>(p);
    return item >= base && item < base + count;
}

TEST(Qsort, OrdersItemsByTheRankingThatTheComparatorCaptured)
{
    for (const SortCase& sortCase : SortCases) {
        SCOPED_TRACE(sortCase.name);
        std::vector<int> items = sortCase.items;
        const int* base = items.data();
        size_t strayArguments = 0;
        // The ranking by value, so the callback owns a copy of it; the count by reference.
        Thunk::Callback<Comparator> byRank(
            [rank = sortCase.rank, base, count = items.size(), &strayArguments](
                const void* a, const void* b) noexcept {
                if (!PointsInto(a, base, count) || !PointsInto(b, base, count)) {
                    ++strayArguments;
                    return 0;
                }
                const int rankA = rank[*static_cast<const int*>(a)];
                const int rankB = rank[*static_cast<const int*>(b)];
                return rankA < rankB ? -1 : rankA > rankB ? 1 : 0;
            });

        qsort(items.data(), items.size(), sizeof items[0], byRank.get());

        EXPECT_EQ(items, sortCase.sorted);
        EXPECT_EQ(strayArguments, 0u);
    }
}

TEST(Bsearch, FindsTheItemByTheRankingThatTheComparatorCaptured)
{
    // Ids 0 to 6 by their rank, without id 6, so that one key is missing.
    const std::vector<int> rank = {3, 0, 5, 1, 4, 2, 6};
    const int items[] = {1, 3, 5, 0, 4, 2};
    std::vector<const void*> keysSeen;
    Thunk::Callback<Comparator> byRank(
        [rank, &keysSeen](const void* key, const void* item) noexcept {
            keysSeen.push_back(key);
            const int rankOfKey = rank[*static_cast<const int*>(key)];
            const int rankOfItem = rank[*static_cast<const int*>(item)];
            return rankOfKey < rankOfItem ? -1 : rankOfKey > rankOfItem ? 1 : 0;
        });

    for (int key = 0; key < static_cast<int>(rank.size()); ++key) {
        SCOPED_TRACE(testing::Message() << "key " << key);
        keysSeen.clear();
        const void* found = bsearch(&key, items, std::size(items), sizeof items[0], byRank.get());
        const int* expected = std::find(std::begin(items), std::end(items), key);
        EXPECT_EQ(found, expected == std::end(items) ? nullptr : expected);
        // The C runtime passes the key first, every time.
        ASSERT_FALSE(keysSeen.empty());
        EXPECT_EQ(keysSeen, std::vector<const void*>(keysSeen.size(), &key));
    }
}

}  // namespace
