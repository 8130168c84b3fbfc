/*
 * Small helpers for the shared records: a text cut that respects UTF-8, the default unit, log
 * limit growth, a clamped leading-number parser and the process-wide pointer to the current
 * Station.
 */
#include "job/records.h"

#include <atomic>
#include <cctype>

#include "job/station.h"

namespace tamsel {

std::string CutText(std::string_view text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Example: "héllo" with maxChars 2 counts h and the lead byte of é, skips é's
            // continuation byte, and returns "hé" on reaching the l.
            if (chars == maxChars) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

CFirmware DefaultUnit() {
    CFirmware unit;
    unit.appBaud = 115200;
    unit.moduleMap = {{30, 30}};
    return unit;
}

size_t GrownLogLimit(size_t limit, size_t length, size_t added) {
    const size_t needed = length + added;
    if (limit >= needed) return limit;
    // Rounds the shortfall up to whole steps: limit 10000, length 9500 and added 1200 need 10700,
    // a shortfall of 700, so one step gives 20000.
    return limit + (needed - limit + kLogLimitStep - 1) / kLogLimitStep * kLogLimitStep;
}

int32_t LeadingNumber(std::string_view text, size_t maxChars) {
    // Digits and blanks are single bytes, so cutting by bytes reads the same number.
    text = text.substr(0, maxChars);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stops at the first value past INT32_MAX, so the int64_t never overflows; "-2147483648"
        // also lands here and yields INT32_MIN.
        if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

namespace {
std::atomic<Station*> g_station{nullptr};
}

Station* CurrentStation() {
    return g_station.load(std::memory_order_acquire);
}
void SetCurrentStation(Station* station) {
    g_station.store(station, std::memory_order_release);
}

}  // namespace tamsel
