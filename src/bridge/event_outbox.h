// The events waiting for one window's page. A page receives events only once its bridge
// has said it is ready; events sent while it loads wait here and go out together, in the
// order they were sent. A window that shows a document other than the program's own pages
// receives none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class EventOutbox {
public:
    // Events kept for a page that is not ready; beyond this the page is not listening
    // anyway, and the program must not hoard them.
    static constexpr std::size_t kDefaultMaxBytes = 8 * 1024 * 1024;

    explicit EventOutbox(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

    // A load starts: events wait for the next page's bridge.
    void load_started() { ready_ = false; }
    // The new document is committed. Events kept so far belong to it only when it is one
    // of the program's own pages.
    void committed(bool trusted) {
        ready_ = false;
        trusted_ = trusted;
        if (!trusted) pending_.clear();
    }
    // The page's bridge is ready for events.
    void ready() { ready_ = trusted_; }

    bool is_ready() const { return ready_; }

    // One event as a JSON text.
    void queue(std::string_view message) {
        if (!trusted_) return;
        if (!pending_.empty()) pending_ += ',';
        pending_ += message;
        if (pending_.size() > max_bytes_) pending_.clear();
    }

    // Everything waiting, as one JSON array text, once the page is ready.
    std::optional<std::string> take_batch() {
        if (!ready_ || pending_.empty()) return std::nullopt;
        std::string batch;
        batch.reserve(pending_.size() + 2);
        batch += '[';
        batch += pending_;
        batch += ']';
        pending_.clear();
        return batch;
    }

private:
    std::string pending_;
    std::size_t max_bytes_;
    bool ready_ = false;
    bool trusted_ = true;
};

}  // namespace qv
