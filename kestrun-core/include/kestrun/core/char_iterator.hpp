#pragma once

#include <cstddef>
#include <iterator>

namespace kestrun_core {

// The input iterator a JSON reader pulls characters through, one at a time, from a source that keeps
// its own position, so that the source always knows how far the reader got. The source gives
// `const char& current()`, `void advance()` and `bool exhausted()`; every iterator over one source
// shares its position, and the reader only ever compares one with the end, which it equals once the
// source is exhausted.
template <class Source> class CharIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    explicit CharIterator(Source* source)
        : source_(source)
    {
    }
    reference operator*() const { return source_->current(); }
    CharIterator& operator++()
    {
        source_->advance();
        return *this;
    }
    CharIterator operator++(int)
    {
        CharIterator before = *this;
        source_->advance();
        return before;
    }
    bool operator==(const CharIterator& /*end*/) const { return source_->exhausted(); }

private:
    Source* source_;
};

} // namespace kestrun_core
