// The calling thread's reads of a compressed file's mapping, guarded
// (mapping_guard.h) while a decoder runs over it: the decoder thread's fills,
// the step's own where no thread decodes, and the whole content decoded
// again. A fault on lost pages sets the input's mark; the decoding then
// stops at its next poll, and what it gave is dropped for the error a read
// would give (DecompressStatus::unreadable).
#ifndef DRALVO_GUARDED_READS_H
#define DRALVO_GUARDED_READS_H

#include <atomic>

#include "cancel.h"
#include "content_bytes.h"
#include "mapping_guard.h"

namespace dralvo {

class GuardedReads {
public:
    // Guards `input` when it is a mapping and `lost` its mark; `caller` is
    // the hook the decoding polls besides the mark (null: none).
    GuardedReads(const ContentBytes &input, std::atomic<bool> *lost, const CancelHook *caller)
        : data_(input.data()), size_(input.size()),
          lost_(input.kind() == SourceKind::mapped ? lost : nullptr), caller_(caller)
    {
        arm();
    }
    ~GuardedReads() { disarm_mapping_guard(guard_); }
    GuardedReads(const GuardedReads &) = delete;
    GuardedReads &operator=(const GuardedReads &) = delete;

    // What the decoder's hook asks: stop once bytes are lost, else the
    // caller's hook, which runs unguarded (it may run Python code, whose
    // faults are not the decoder's, and code that arms this thread's guard
    // for a read of its own).
    bool stop_requested()
    {
        if (lost())
            return true;
        if (!caller_)
            return false;
        disarm_mapping_guard(guard_);
        const bool stop = caller_->stop_requested();
        arm();
        return stop;
    }
    CancelHook hook() { return CancelHook{poll, this}; }

    // True once pages of the input were lost, by this thread's reads or another's.
    bool lost() const { return lost_ && lost_->load(std::memory_order_seq_cst); }

private:
    void arm()
    {
        if (lost_)
            guard_ = arm_mapping_guard(data_, size_, lost_);
    }

    static bool poll(void *context) { return static_cast<GuardedReads *>(context)->stop_requested(); }

    const char *data_;
    int64_t size_;
    std::atomic<bool> *lost_;
    const CancelHook *caller_;
    GuardEntry *guard_ = nullptr;
};

}  // namespace dralvo

#endif
