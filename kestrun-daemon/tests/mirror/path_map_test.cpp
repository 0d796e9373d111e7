#include "mirror/path_map.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using kestrun_cloud_syncd::mirror::PathMap;

// Everything the map holds, as a node-based map holds it.
std::unordered_map<std::string, int> contents(const PathMap<int>& map)
{
    std::unordered_map<std::string, int> seen;
    for (const auto& [key, value] : map)
        EXPECT_TRUE(seen.emplace(key, value).second) << "listed twice: " << key;
    return seen;
}

} // namespace

// Random additions, replacements and erasures, checked against a node-based map after every step:
// the table grows many times, erased places are probed past, and an erasure moves the last entry.
TEST(PathMapTest, AgreesWithANodeBasedMapThroughGrowthAndErasure)
{
    std::mt19937 random(12345);
    PathMap<int> map;
    std::unordered_map<std::string, int> expected;
    // Few distinct keys, so that replacing and erasing keys already there happens often.
    const auto key = [&] { return "Pasta " + std::to_string(random() % 3000) + "/arquivo.txt"; };
    for (int step = 0; step < 40000; ++step) {
        const std::string name = key();
        switch (random() % 4) {
        case 0:
        case 1: {
            const auto [where, added] = map.insert_or_assign(name, step);
            EXPECT_EQ(added, !expected.contains(name));
            EXPECT_EQ(where->first, name);
            expected[name] = step;
            break;
        }
        case 2:
            ASSERT_EQ(map.erase(name), expected.erase(name)) << name;
            break;
        default: {
            const auto found = map.find(name);
            const auto wanted = expected.find(name);
            ASSERT_EQ(found == map.end(), wanted == expected.end()) << name;
            if (wanted != expected.end()) {
                EXPECT_EQ(found->second, wanted->second);
            }
        }
        }
        ASSERT_EQ(map.size(), expected.size());
        if (step % 5000 == 0) {
            ASSERT_EQ(contents(map), expected) << "at step " << step;
        }
    }
    ASSERT_EQ(contents(map), expected);
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(map.contains(name)) << name;
        EXPECT_EQ(map.at(name), value);
    }
    EXPECT_FALSE(map.contains("Pasta 3000/arquivo.txt"));
    EXPECT_THROW(static_cast<void>(map.at("nada")), std::out_of_range);
}

// Keys that differ only past their first bytes, an empty key, and entries that keep their address while
// the map grows past several blocks: the engine holds pointers to them.
TEST(PathMapTest, EntriesStayInPlaceAndKeysAreComparedWhole)
{
    PathMap<std::uint64_t> map;
    const auto first = map.insert_or_assign("", 7).first;
    const std::uint64_t* kept = &first->second;
    const std::string long_prefix(300, 'a');
    for (std::uint64_t i = 0; i < 5000; ++i)
        map.insert_or_assign(long_prefix + std::to_string(i), i);
    EXPECT_EQ(kept, &map.at(""));
    EXPECT_EQ(*kept, 7U);
    EXPECT_EQ(map.size(), 5001U);
    for (std::uint64_t i = 0; i < 5000; i += 499)
        EXPECT_EQ(map.at(long_prefix + std::to_string(i)), i);
    EXPECT_FALSE(map.contains(long_prefix));

    // Copied and moved maps hold the same; a moved-from map is empty and usable.
    PathMap<std::uint64_t> copy = map;
    EXPECT_TRUE(copy == map);
    PathMap<std::uint64_t> moved = std::move(copy);
    EXPECT_TRUE(moved == map);
    EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
    copy.insert_or_assign("x", 1);
    EXPECT_EQ(copy.at("x"), 1U);
    moved.erase("");
    EXPECT_FALSE(moved == map);
}
