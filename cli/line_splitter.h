// Cuts text that arrives in pieces (the job's log, a child's output) into whole lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tamsel {

class LineSplitter {
  public:
    // An unfinished line is passed on once it has grown to this size, so that output without
    // line feeds is still shown and never held without bound.
    static constexpr size_t kMaxLine = 64 * 1024;

    // Calls onLine(std::string_view) for every line that text completes, its '\n' included.
    template <typename OnLine>
    void Feed(std::string_view text, OnLine&& onLine) {
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
            pending_.append(text.substr(at, stop - at));
            at = stop;
            if (end != std::string_view::npos || pending_.size() >= kMaxLine) {
                onLine(std::string_view(pending_));
                pending_.clear();
            }
        }
    }

    // The unfinished line after the last '\n'; empty afterwards.
    std::string TakeRest() { return std::exchange(pending_, std::string()); }

  private:
    std::string pending_;
};

}  // namespace tamsel
