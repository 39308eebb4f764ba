// Memory of a parser's own: the decompressed content of an index.
//
// An anonymous mapping that grows with mremap, so a larger buffer never
// copies what is already written (the kernel moves the pages). Reserving
// room costs address space only; pages are taken as they are written.
#ifndef DRALVO_OWNED_BUFFER_H
#define DRALVO_OWNED_BUFFER_H

#include <cstddef>

namespace dralvo {

class OwnedBuffer {
public:
    OwnedBuffer() = default;
    OwnedBuffer(const OwnedBuffer &) = delete;
    OwnedBuffer &operator=(const OwnedBuffer &) = delete;
    ~OwnedBuffer() { reset(); }

    // Makes room for at least `spare` bytes after the written ones; false
    // when the system refuses the memory (the buffer is unchanged then), or
    // when the buffer would pass `limit` bytes.
    bool reserve_spare(size_t spare);

    char *data() const { return data_; }
    size_t size() const { return size_; }
    char *spare() const { return data_ + size_; }
    size_t spare_size() const { return capacity_ - size_; }
    // Counts `n` more bytes written at spare(); n <= spare_size().
    void commit(size_t n) { size_ += n; }

    // At most this many bytes in all (0: no bound but the system's).
    void set_limit(size_t limit) { limit_ = limit; }

    // Hands the written bytes over, read-only, the unused room given back:
    // the caller owns them and releases them with release_owned_bytes(data,
    // size). Null for an empty buffer, which then owns nothing.
    const char *release_to_caller();

    // Frees everything; the buffer is empty again.
    void reset();

private:
    bool grow_to(size_t capacity);

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;   // bytes mapped, a whole number of pages
    size_t limit_ = 0;
};

// Releases bytes handed out by OwnedBuffer::release_to_caller.
void release_owned_bytes(const char *data, size_t size);

}  // namespace dralvo

#endif
