#pragma once

#include <mutex>
#include <string>
#include <utility>

// The text of the answer a page showed last, so that the same answer again (the usual one, every two
// seconds) is neither read nor compared with what is on screen. Read and replaced on job threads.
namespace kestrun_cloud_sync::pages {

class LastAnswer {
public:
    // True when `text` is the answer kept; otherwise it becomes the one kept.
    [[nodiscard]] bool same_as_kept(std::string text)
    {
        const std::lock_guard lock(mutex_);
        if (held_ && text == text_)
            return true;
        text_ = std::move(text);
        held_ = true;
        return false;
    }
    // What the page shows no longer follows the kept answer: the next one is shown whatever it is.
    void forget()
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
        text_.clear();
    }

private:
    std::mutex mutex_;
    std::string text_;
    bool held_ = false;
};

} // namespace kestrun_cloud_sync::pages
