// A heap copy sized exactly to its content: unlike std::string there is no
// NUL after the last byte, so a read past the end trips AddressSanitizer.
#ifndef DRALVO_TEST_EXACT_BUFFER_H
#define DRALVO_TEST_EXACT_BUFFER_H

#include <cstring>
#include <memory>
#include <string>

struct ExactBuffer {
    explicit ExactBuffer(const std::string &content)
        : bytes(new char[content.size() ? content.size() : 1]), size(content.size())
    {
        std::memcpy(bytes.get(), content.data(), content.size());
    }
    const char *begin() const { return bytes.get(); }
    const char *end() const { return bytes.get() + size; }

    std::unique_ptr<char[]> bytes;
    size_t size;
};

#endif
