// A small tool for the tool runner's tests; what it does is chosen by its first argument.
//   silent          writes nothing
//   last-words      writes "goodbye" without a line end and exits at once
//   bulk N          writes N bytes: "<line number>\n" lines, a few at a time
//   zero            writes "before", a zero byte, "after"
//   utf8 N          writes N-1 'a' bytes, then "€" (3 bytes) so that it crosses byte N
//   args ...        writes each further argument as "[argument]\n"
//   grandchild      leaves a process that holds the output open for 30 s, then exits
//   busy-grandchild N  writes "parent done\n" and exits at once, leaving a process that writes
//                   N bytes as bulk does, without pausing
//   exit N          exits with status N
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// "<line number>\n" lines, cut to size bytes.
std::string BulkText(size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) text += std::to_string(line) + "\n";
    text.resize(size);
    return text;
}

// Writes text 1000 bytes at a time; 0 when all of it was written.
int WriteInPieces(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const size_t n = std::min<size_t>(1000, text.size() - done);
        if (::write(1, text.data() + done, n) != static_cast<ssize_t>(n)) return 1;
        done += n;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "silent") return 0;
    if (mode == "last-words") {
        const char text[] = "goodbye";
        return ::write(1, text, sizeof text - 1) == sizeof text - 1 ? 0 : 1;
    }
    if (mode == "bulk" && argc == 3)
        return WriteInPieces(BulkText(std::strtoul(argv[2], nullptr, 10)));
    if (mode == "zero") {
        const char text[] = "before\0after";
        return ::write(1, text, sizeof text - 1) == sizeof text - 1 ? 0 : 1;
    }
    if (mode == "utf8" && argc == 3) {
        std::string text(std::strtoul(argv[2], nullptr, 10) - 1, 'a');
        text += "\xE2\x82\xAC";
        return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
        return 0;
    }
    if (mode == "grandchild") {
        if (::fork() == 0) {
            ::sleep(30);
            _exit(0);
        }
        std::printf("parent done\n");
        return 0;
    }
    if (mode == "busy-grandchild" && argc == 3) {
        const std::string text = BulkText(std::strtoul(argv[2], nullptr, 10));  // ready to go
        std::printf("parent done\n");
        std::fflush(stdout);
        if (::fork() == 0) _exit(WriteInPieces(text));
        return 0;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    return 64;
}
