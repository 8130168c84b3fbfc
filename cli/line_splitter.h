// Cuts text that arrives in pieces (the job's log, a child's output) into whole lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tamsel {

class LineSplitter {
  public:
    // The piece size of an unfinished line unless another is given.
    static constexpr size_t kMaxLine = 64 * 1024;

    // maxLine: an unfinished line is passed on once it has grown to this size, so that output
    // without line feeds is still shown and never held without bound. 0: a line is passed on
    // only whole, whatever its size (for lines whose sender bounds them, such as events).
    explicit LineSplitter(size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

    // Calls onLine(std::string_view) for every line that text completes, its '\n' included.
    template <typename OnLine>
    void Feed(std::string_view text, OnLine&& onLine) {
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
            pending_.append(text.substr(at, stop - at));
            at = stop;
            if (end != std::string_view::npos || (maxLine_ > 0 && pending_.size() >= maxLine_)) {
                onLine(std::string_view(pending_));
                pending_.clear();
            }
        }
    }

    // The unfinished line after the last '\n'; empty afterwards.
    std::string TakeRest() { return std::exchange(pending_, std::string()); }

  private:
    size_t maxLine_;
    std::string pending_;
};

// Cuts text into whole lines of bounded size: of a line longer than kLimit only its first and
// last kKeep bytes are kept, with a marker between them saying how much was left out. A tool
// line of any size, or a progress bar redrawn with '\r' a thousand times and no line feed, so
// stays one line whose beginning and latest state are both shown.
class BoundedLineSplitter {
  public:
    static constexpr size_t kKeep = 8 * 1024;
    static constexpr size_t kLimit = 2 * kKeep;

    // Calls onLine(std::string_view line, size_t leftOut) for every line that text completes,
    // its '\n' included; leftOut counts the bytes replaced by the marker (0: the line is whole).
    template <typename OnLine>
    void Feed(std::string_view text, OnLine&& onLine) {
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
            Append(text.substr(at, stop - at));
            at = stop;
            if (end != std::string_view::npos) {
                size_t leftOut = 0;
                const std::string line = Take(leftOut);
                onLine(std::string_view(line), leftOut);
            }
        }
    }

    // The unfinished line after the last '\n', shortened as a whole line is; empty afterwards.
    std::string TakeRest(size_t& leftOut) { return Take(leftOut); }

    // The text that stands for the bytes left out of a line.
    static std::string Marker(size_t leftOut) {
        return " [... " + std::to_string(leftOut) + " bytes left out ...] ";
    }

  private:
    void Append(std::string_view piece) {
        if (!long_ && head_.size() + piece.size() <= kLimit) {
            head_.append(piece);
            return;
        }
        if (!long_) {
            long_ = true;
            head_.append(piece);
            tail_ = head_.substr(kKeep);
            head_.resize(kKeep);
        } else {
            tail_.append(piece);
        }
        if (tail_.size() > kLimit) KeepLastOfTail();
    }

    void KeepLastOfTail() {
        const size_t drop = tail_.size() - kKeep;
        tail_.erase(0, drop);
        leftOut_ += drop;
    }

    // A UTF-8 sequence cut by the marker is left out whole, so no half character remains.
    static bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
    void CutAtCharacters() {
        size_t back = 0;
        while (back < 3 && back < head_.size() && Continuation(head_[head_.size() - 1 - back]))
            ++back;
        if (back < head_.size()) {
            const auto lead = static_cast<unsigned char>(head_[head_.size() - 1 - back]);
            const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (lead >= 0xC0 && length > back + 1) {
                leftOut_ += back + 1;
                head_.resize(head_.size() - back - 1);
            }
        }
        size_t front = 0;
        while (front < 3 && front < tail_.size() && Continuation(tail_[front])) ++front;
        tail_.erase(0, front);
        leftOut_ += front;
    }

    std::string Take(size_t& leftOut) {
        std::string line;
        if (!long_) {
            line = std::move(head_);
        } else {
            if (tail_.size() > kKeep) KeepLastOfTail();
            CutAtCharacters();
            line = std::move(head_) + Marker(leftOut_) + tail_;
        }
        leftOut = leftOut_;
        head_.clear();
        tail_.clear();
        leftOut_ = 0;
        long_ = false;
        return line;
    }

    std::string head_;   // the line's first bytes: all of it while it is within kLimit
    std::string tail_;   // its last bytes once it has outgrown kLimit
    bool long_ = false;  // the line has outgrown kLimit
    size_t leftOut_ = 0;
};

}  // namespace tamsel
