// The bytes of an index's content, with whoever must give them back: a
// file's mapping (unmapped), memory of the reader's own (freed), or a
// caller's bytes read in place (left to the caller). Move-only; released
// when it goes, or earlier by release_now(), whose failure is reported.
#ifndef DRALVO_CONTENT_BYTES_H
#define DRALVO_CONTENT_BYTES_H

#include <cstdint>

namespace dralvo {

enum class SourceKind {
    none,       // nothing to read
    mapped,     // a file's mapping, unmapped on release
    owned,      // memory of the reader's own (OwnedBuffer::release_to_caller)
    borrowed,   // the caller's bytes, read in place; the caller releases them
};

class ContentBytes {
public:
    ContentBytes() = default;
    ContentBytes(SourceKind kind, const char *data, int64_t size) : kind_(kind), data_(data), size_(size) {}
    ~ContentBytes() { release_now(); }
    ContentBytes(ContentBytes &&other) noexcept { take(other); }
    ContentBytes &operator=(ContentBytes &&other) noexcept
    {
        if (this != &other) {
            release_now();
            take(other);
        }
        return *this;
    }
    ContentBytes(const ContentBytes &) = delete;
    ContentBytes &operator=(const ContentBytes &) = delete;

    SourceKind kind() const { return kind_; }
    const char *data() const { return data_; }
    int64_t size() const { return size_; }
    bool empty() const { return kind_ == SourceKind::none; }

    // Gives the bytes back now: 0, and empty; or the errno of a failed unmap,
    // and still held whole (munmap refuses only what it never unmapped).
    int release_now();

private:
    void take(ContentBytes &other)
    {
        kind_ = other.kind_;
        data_ = other.data_;
        size_ = other.size_;
        other.kind_ = SourceKind::none;
        other.data_ = nullptr;
        other.size_ = 0;
    }

    SourceKind kind_ = SourceKind::none;
    const char *data_ = nullptr;
    int64_t size_ = 0;
};

}  // namespace dralvo

#endif
