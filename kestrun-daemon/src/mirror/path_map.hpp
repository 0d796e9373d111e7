#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_cloud_syncd::mirror {

// A map from relative path to one side of a file, for the maps a cycle builds once per side and then
// only reads: a listing or an index of hundreds of thousands of files. Entries live in fixed blocks (an
// entry never moves while the map grows, and growing never copies them all) and are found through an
// open-addressed table of 8-byte slots, instead of one allocated node per entry: about 40 bytes and one
// allocation less per file than a node-based map, and one memory access less per lookup. Erasing moves
// the last entry into the erased one's place. Iteration order is insertion order, erasures aside.
template <class Value> class PathMap {
public:
    struct Entry {
        std::string first;
        Value second;
    };

    template <bool Const> class Iterator {
    public:
        using Map = std::conditional_t<Const, const PathMap, PathMap>;
        using value_type = Entry;
        using reference = std::conditional_t<Const, const Entry&, Entry&>;
        using pointer = std::conditional_t<Const, const Entry*, Entry*>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        Iterator() = default;
        Iterator(Map* map, std::size_t at)
            : map_(map)
            , at_(at)
        {
        }
        operator Iterator<true>() const { return { map_, at_ }; }

        reference operator*() const { return map_->entry(at_); }
        pointer operator->() const { return &map_->entry(at_); }
        Iterator& operator++()
        {
            ++at_;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        Map* map_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = Entry;

    PathMap() = default;
    PathMap(std::initializer_list<std::pair<std::string, Value>> entries)
    {
        reserve(entries.size());
        for (const auto& [key, value] : entries)
            insert_or_assign(key, value);
    }
    PathMap(PathMap&& other) noexcept { swap(other); }
    PathMap& operator=(PathMap&& other) noexcept
    {
        PathMap gone(std::move(other));
        swap(gone);
        return *this;
    }
    PathMap(const PathMap& other)
    {
        reserve(other.size());
        for (const Entry& entry : other)
            insert_or_assign(entry.first, entry.second);
    }
    PathMap& operator=(const PathMap& other)
    {
        if (this != &other) {
            PathMap copy(other);
            swap(copy);
        }
        return *this;
    }
    ~PathMap() { clear(); }

    void swap(PathMap& other) noexcept
    {
        blocks_.swap(other.blocks_);
        slots_.swap(other.slots_);
        std::swap(size_, other.size_);
        std::swap(used_slots_, other.used_slots_);
    }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] iterator begin() { return { this, 0 }; }
    [[nodiscard]] iterator end() { return { this, size_ }; }
    [[nodiscard]] const_iterator begin() const { return { this, 0 }; }
    [[nodiscard]] const_iterator end() const { return { this, size_ }; }

    void clear()
    {
        for (std::size_t at = 0; at < size_; ++at)
            std::destroy_at(&entry(at));
        blocks_.clear();
        slots_.clear();
        size_ = 0;
        used_slots_ = 0;
    }

    // Room for this many entries without another rebuild of the table.
    void reserve(std::size_t count)
    {
        if (count > capacity_for(slots_.size()))
            rebuild(table_size_for(count));
        while (blocks_.size() * kBlock < count)
            blocks_.push_back(std::make_unique_for_overwrite<Storage[]>(kBlock));
    }

    // The entry at a position of the iteration order, below size(): a pass split between threads takes
    // a range of positions each.
    [[nodiscard]] const Entry& entry_at(std::size_t position) const { return entry(position); }

    [[nodiscard]] iterator find(std::string_view key) { return { this, locate(key) }; }
    [[nodiscard]] const_iterator find(std::string_view key) const { return { this, locate(key) }; }
    [[nodiscard]] bool contains(std::string_view key) const { return locate(key) != size_; }

    [[nodiscard]] const Value& at(std::string_view key) const
    {
        const std::size_t found = locate(key);
        if (found == size_)
            throw std::out_of_range("PathMap::at");
        return entry(found).second;
    }
    [[nodiscard]] Value& at(std::string_view key)
    {
        return const_cast<Value&>(static_cast<const PathMap&>(*this).at(key));
    }
    Value& operator[](std::string key) { return try_emplace(std::move(key)).first->second; }

    std::pair<iterator, bool> insert_or_assign(std::string key, Value value)
    {
        auto [where, added] = try_emplace(std::move(key), std::move(value));
        if (!added)
            where->second = std::move(value);
        return { where, added };
    }

    // Adds the entry unless the key is there; `value` is moved from only when it is added.
    template <class... Args> std::pair<iterator, bool> try_emplace(std::string key, Args&&... args)
    {
        const std::uint64_t hash = hash_of(key);
        if (const std::size_t found = locate(key, hash); found != size_)
            return { iterator(this, found), false };
        if (used_slots_ + 1 > capacity_for(slots_.size()))
            rebuild(next_table_size());
        if (blocks_.size() * kBlock <= size_)
            blocks_.push_back(std::make_unique_for_overwrite<Storage[]>(kBlock));
        std::construct_at(&entry(size_), Entry { std::move(key), Value(std::forward<Args>(args)...) });
        place(size_, hash);
        ++size_;
        return { iterator(this, size_ - 1), true };
    }

    std::size_t erase(std::string_view key)
    {
        const std::uint64_t hash = hash_of(key);
        const std::size_t slot = slot_of(key, hash);
        if (slot == kNone)
            return 0;
        const std::size_t gone = slots_[slot].index - 1;
        slots_[slot].index = kErased;
        const std::size_t last = size_ - 1;
        if (gone != last) {
            // The last entry takes the erased one's place, and its slot follows it.
            const std::size_t moved = slot_of(entry(last).first, hash_of(entry(last).first));
            entry(gone) = std::move(entry(last));
            slots_[moved].index = static_cast<std::uint32_t>(gone + 1);
        }
        std::destroy_at(&entry(last));
        --size_;
        return 1;
    }

    friend bool operator==(const PathMap& left, const PathMap& right)
    {
        if (left.size() != right.size())
            return false;
        for (const Entry& entry : left) {
            const auto found = right.find(entry.first);
            if (found == right.end() || !(found->second == entry.second))
                return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kBlock = 1024;
    static constexpr std::uint32_t kEmpty = 0;
    static constexpr std::uint32_t kErased = ~std::uint32_t { 0 };
    static constexpr std::size_t kNone = ~std::size_t { 0 };

    // Index + 1 of the entry (0: never used, all ones: erased), and the high half of its key's hash.
    struct Slot {
        std::uint32_t index = kEmpty;
        std::uint32_t tag = 0;
    };
    struct alignas(Entry) Storage {
        std::byte bytes[sizeof(Entry)];
    };

    static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view> {}(key); }
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32U); }
    // At most 7/8 of the slots in use, erased ones included.
    static std::size_t capacity_for(std::size_t slots) { return slots - slots / 8; }
    static std::size_t table_size_for(std::size_t count)
    {
        return std::max<std::size_t>(16, std::bit_ceil(count + count / 7 + 1));
    }

    // The table doubles when the entries fill more than half of what it may hold; otherwise the slots
    // erased entries left are what filled it, and a table of the same size without them will do.
    std::size_t next_table_size() const
    {
        const std::size_t slots = std::max<std::size_t>(slots_.size(), 16);
        return size_ + 1 > capacity_for(slots) / 2 ? std::max(slots * 2, table_size_for(size_ + 1)) : slots;
    }

    Entry& entry(std::size_t at) const
    {
        return *std::launder(reinterpret_cast<Entry*>(&blocks_[at / kBlock][at % kBlock]));
    }

    // The slot holding the key, or kNone.
    std::size_t slot_of(std::string_view key, std::uint64_t hash) const
    {
        if (slots_.empty())
            return kNone;
        const std::size_t mask = slots_.size() - 1;
        const std::uint32_t tag = tag_of(hash);
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const Slot& at = slots_[slot];
            if (at.index == kEmpty)
                return kNone;
            if (at.index != kErased && at.tag == tag && entry(at.index - 1).first == key)
                return slot;
        }
    }

    std::size_t locate(std::string_view key) const { return locate(key, hash_of(key)); }
    std::size_t locate(std::string_view key, std::uint64_t hash) const
    {
        const std::size_t slot = slot_of(key, hash);
        return slot == kNone ? size_ : slots_[slot].index - 1;
    }

    void place(std::size_t index, std::uint64_t hash)
    {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash & mask;
        while (slots_[slot].index != kEmpty && slots_[slot].index != kErased)
            slot = (slot + 1) & mask;
        if (slots_[slot].index == kEmpty)
            ++used_slots_;
        slots_[slot] = { static_cast<std::uint32_t>(index + 1), tag_of(hash) };
    }

    void rebuild(std::size_t slots)
    {
        slots_.assign(slots, Slot {});
        used_slots_ = 0;
        for (std::size_t at = 0; at < size_; ++at)
            place(at, hash_of(entry(at).first));
    }

    std::vector<std::unique_ptr<Storage[]>> blocks_;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t used_slots_ = 0;
};

} // namespace kestrun_cloud_syncd::mirror
