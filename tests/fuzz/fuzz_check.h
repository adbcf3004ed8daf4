// A broken property stops the fuzzer with a message, which libFuzzer records as a crash
// together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__,       \
                         #condition);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

#include <string_view>

// Cuts a stream into the pieces of a network read, of 0 to 8 bytes (empty pieces happen
// too), their sizes drawn from `seed`, so one input always gives the same cuts.
class PieceCutter {
public:
    PieceCutter(std::string_view stream, unsigned seed) : stream_(stream), seed_(seed) {}

    bool done() const { return offset_ >= stream_.size(); }

    std::string_view next() {
        seed_ = seed_ * 1103515245u + 12345u;
        const auto piece = stream_.substr(offset_, (seed_ >> 16) % 9);
        offset_ += piece.size();
        return piece;
    }

private:
    std::string_view stream_;
    unsigned seed_;
    std::size_t offset_ = 0;
};
