#include "owned_buffer.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace dralvo {

static size_t page_round(size_t n)
{
    const size_t mask = static_cast<size_t>(getpagesize()) - 1;
    return n > SIZE_MAX - mask ? 0 : (n + mask) & ~mask;
}

bool OwnedBuffer::grow_to(size_t capacity)
{
    capacity = page_round(capacity);
    if (capacity == 0)
        return false;
    void *p = data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                    : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
    if (p == MAP_FAILED)
        return false;
    // Huge pages where the system allows them on request: a decoder writes
    // the buffer once from start to end, and a fault per 4 KiB page costs
    // about a third of lz4's own time.
    madvise(p, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char *>(p);
    capacity_ = capacity;
    return true;
}

bool OwnedBuffer::reserve_spare(size_t spare, size_t at_most)
{
    if (spare <= capacity_ - size_)
        return true;
    if (spare > SIZE_MAX - size_)
        return false;
    const size_t needed = size_ + spare;
    // Doubling keeps the number of remaps logarithmic. When the system
    // refuses the doubled size the buffer stays as it is: growing by what
    // is needed alone would succeed page by page, each step costing the
    // caller a retry, for as long as the address space lasts.
    size_t target = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    if (target < needed)
        target = needed;
    if (target > at_most && at_most >= needed)
        target = at_most;
    return grow_to(target);
}

const char *OwnedBuffer::release_to_caller()
{
    if (size_ == 0) {
        reset();
        return nullptr;
    }
    const size_t used = page_round(size_);
    if (used < capacity_)
        munmap(data_ + used, capacity_ - used);
    // A parser only reads its content; a stray write through it faults.
    mprotect(data_, used, PROT_READ);
    const char *bytes = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return bytes;
}

void OwnedBuffer::reset()
{
    if (data_)
        munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void release_owned_bytes(const char *data, size_t size)
{
    if (data)
        munmap(const_cast<char *>(data), page_round(size));
}

}  // namespace dralvo
