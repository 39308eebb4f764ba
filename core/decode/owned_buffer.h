// Memory of a parser's own: the decompressed content of an index, or a
// stanza carried across chunks.
//
// An anonymous mapping that grows with mremap, so a larger buffer never
// copies what is already written (the kernel moves the pages). Reserving
// room costs address space only; pages are taken as they are written.
// Growth is geometric or nothing: a buffer that cannot double is refused at
// once, never grown page by page.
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

    // Makes room for at least `spare` bytes after the written ones: an empty
    // buffer takes exactly that, a used one at least doubles, but never past
    // `at_most` bytes in all when that still holds the room asked for. False
    // when the system refuses (the buffer is unchanged then).
    bool reserve_spare(size_t spare, size_t at_most = ~size_t(0));

    char *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    char *spare() const { return data_ + size_; }
    size_t spare_size() const { return capacity_ - size_; }
    // Counts `n` more bytes written at spare(); n <= spare_size().
    void commit(size_t n) { size_ += n; }
    // Forgets the written bytes, keeping the room.
    void clear() { size_ = 0; }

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
};

// Releases bytes handed out by OwnedBuffer::release_to_caller.
void release_owned_bytes(const char *data, size_t size);

}  // namespace dralvo

#endif
