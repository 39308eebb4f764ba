// gzip: zlib, streaming, for every member of a stream and wherever the data
// is bad (it names the fault); libdeflate, twice as fast, for whole decoding
// of members small enough for one call. Members one after the other, as gzip
// reads them.
#include "decoders.h"

#include <libdeflate.h>
#include <zlib.h>

namespace dralvo {
namespace decompress_detail {
// The last member's length field: the whole content's size, modulo 4 GiB,
// when there is one member.
size_t gzip_size_hint(const char *in, size_t size)
{
    if (size < 18)
        return 0;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(in + size - 4);
    const size_t length = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
    // Deflate expands at most 1032 times: more is a false length.
    return size <= SIZE_MAX / 1032 && length > size * 1032 ? 0 : length;
}

namespace {

// Whether a member's header passes the checks libdeflate leaves out: no
// reserved flag set, and the header's own CRC (FHCRC), where it has one,
// matching. zlib and gzip check both; a member that fails goes to zlib, which
// names the fault.
bool gzip_header_checks_pass(const unsigned char *member, size_t size)
{
    enum { ftext = 1, fhcrc = 2, fextra = 4, fname = 8, fcomment = 16, reserved = 0xe0 };
    if (size < 10)
        return false;
    const unsigned flags = member[3];
    if (flags & reserved)
        return false;
    if (!(flags & fhcrc))
        return true;
    size_t pos = 10;
    if (flags & fextra) {
        if (size - pos < 2)
            return false;
        const size_t extra = member[pos] | size_t(member[pos + 1]) << 8;
        if (size - pos - 2 < extra)
            return false;
        pos += 2 + extra;
    }
    for (unsigned field : {unsigned(fname), unsigned(fcomment)}) {
        if (!(flags & field))
            continue;
        const void *nul = std::memchr(member + pos, 0, size - pos);
        if (!nul)
            return false;
        pos = static_cast<size_t>(static_cast<const unsigned char *>(nul) - member) + 1;
    }
    if (size - pos < 2)
        return false;
    const unsigned stored = member[pos] | unsigned(member[pos + 1]) << 8;
    return (crc32(0, member, static_cast<uInt>(pos)) & 0xffff) == stored;
}

// An inflate stream of zlib's, ended with it.
class Inflater {
public:
    Inflater() { std::memset(&z_, 0, sizeof z_); }
    ~Inflater()
    {
        if (started_)
            inflateEnd(&z_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // 16 + MAX_WBITS: the gzip wrapper, with its CRC-32 and length checked.
    int start()
    {
        const int status = inflateInit2(&z_, 16 + MAX_WBITS);
        started_ = status == Z_OK;
        return status;
    }
    z_stream &z() { return z_; }

private:
    z_stream z_;
    bool started_ = false;
};

struct FreeDecompressor {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};
typedef std::unique_ptr<libdeflate_decompressor, FreeDecompressor> Decompressor;

// Members decoded into the rooms a caller gives: each new member goes first
// to libdeflate, whole, when it fits in the room left (twice zlib's speed:
// the small members of a bgzip or `pigz -i` stream), else to zlib, which
// streams it (and names the fault where libdeflate only says it is bad).
class GzipMembers final : public StreamDecoder {
public:
    GzipMembers(const char *in, size_t size, const DecompressOptions &options)
        : StreamDecoder(Compression::gzip, options), in_(in), size_(size)
    {
    }

    int start()
    {
        if (options().gzip == dralvo::GzipDecoder::libdeflate)
            whole_.reset(libdeflate_alloc_decompressor());   // none: zlib for all
        return inflater_.start();
    }

private:
    // The room a libdeflate attempt needs at least: less would fail for
    // nearly every member.
    static constexpr size_t least_room = size_t(4) << 10;

    // libdeflate over the member at pos_, into [out, out + room): its size,
    // or false (the member is larger, or bad) and nothing consumed.
    bool whole_member(char *out, size_t room, size_t *out_used)
    {
        const unsigned char *member = reinterpret_cast<const unsigned char *>(in_ + pos_);
        if (!whole_ || room < least_room || !gzip_header_checks_pass(member, size_ - pos_))
            return false;
        size_t in_used = 0;
        if (libdeflate_gzip_decompress_ex(whole_.get(), in_ + pos_, size_ - pos_, out,
                                          std::min(room, one_call_max), &in_used,
                                          out_used) != LIBDEFLATE_SUCCESS)
            return false;
        pos_ += in_used;
        return true;
    }

    DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) override
    {
        const Result result(Compression::gzip);
        z_stream &z = inflater_.z();
        size_t done = 0;
        while (done < capacity) {
            if (at_member_start_) {
                if (pos_ == size_ && pos_ > 0) {
                    *ended = true;
                    return result.ok();
                }
                if (!starts_with(in_ + pos_, size_ - pos_, gzip_magic))
                    return result.trailing_garbage();
                size_t used = 0;
                if (whole_member(out + done, capacity - done, &used)) {
                    done += used;
                    *written = done;
                    if (stop_after(used))
                        return result.cancelled();
                    continue;
                }
                inflateReset(&z);
                z.next_in = (Bytef *)(in_ + pos_);
                z.avail_in = 0;
                at_member_start_ = false;
            }
            if (z.avail_in == 0 && pos_ < size_) {
                z.avail_in = (uInt)std::min(size_ - pos_, window_limit);
                pos_ += z.avail_in;
            }
            z.next_out = (Bytef *)(out + done);
            z.avail_out = (uInt)std::min(capacity - done, poll_window);
            const uInt offered = z.avail_out, given = z.avail_in;
            const int status = inflate(&z, Z_NO_FLUSH);
            done += offered - z.avail_out;
            *written = done;
            if (status == Z_STREAM_END) {
                pos_ -= z.avail_in;   // the input zlib was given beyond the member
                z.avail_in = 0;
                at_member_start_ = true;
            } else if (status == Z_OK || status == Z_BUF_ERROR) {
                // Room left and no input left: the member goes on past the end.
                if (z.avail_in == 0 && pos_ == size_ && z.avail_out > 0)
                    return result.truncated();
            } else if (status == Z_MEM_ERROR) {
                return result.out_of_memory();
            } else {
                return result.corrupt(z.msg ? z.msg : "invalid data");
            }
            if (stop_after(offered - z.avail_out + given - z.avail_in))
                return result.cancelled();
        }
        // The room is full: a member that ended exactly there may be the last.
        if (at_member_start_ && pos_ == size_)
            *ended = true;
        return result.ok();
    }

    const char *in_;
    size_t size_;
    size_t pos_ = 0;   // the next member's first byte, or past the input handed to zlib
    bool at_member_start_ = true;
    Decompressor whole_;
    Inflater inflater_;
};

}  // namespace

std::unique_ptr<StreamDecoder> open_gzip(const char *in, size_t size, const DecompressOptions &options,
                                         DecompressResult *failure)
{
    const Result result(Compression::gzip);
    std::unique_ptr<GzipMembers> decoder(new (std::nothrow) GzipMembers(in, size, options));
    if (!decoder) {
        *failure = result.out_of_memory();
        return nullptr;
    }
    switch (decoder->start()) {
    case Z_OK:
        return decoder;
    case Z_MEM_ERROR:
        *failure = result.out_of_memory();
        return nullptr;
    default:
        *failure = result.corrupt("the decoder could not start");
        return nullptr;
    }
}

// zlib from `pos` on, for the members libdeflate does not take.
static DecompressResult gunzip_rest_with_zlib(const char *in, size_t size, size_t pos,
                                              OwnedBuffer &out, const DecompressOptions &options)
{
    // zlib alone: libdeflate has had its try at the member there.
    DecompressOptions zlib_only = options;
    zlib_only.gzip = dralvo::GzipDecoder::zlib;
    DecompressResult failure;
    std::unique_ptr<StreamDecoder> decoder = open_gzip(in + pos, size - pos, zlib_only, &failure);
    if (!decoder)
        return failure;
    decoder->count_earlier(out.size());
    return decode_rest(*decoder, out, first_guess(size - pos), options);
}

DecompressResult gunzip_whole(const char *in, size_t size, OwnedBuffer &out,
                              const DecompressOptions &options)
{
    const Result result(Compression::gzip);
    Decompressor d(libdeflate_alloc_decompressor());
    if (!d)
        return result.out_of_memory();
    const size_t bound = room_bound(options);
    CancelPoll poll(options.cancel);
    size_t pos = 0;
    while (pos < size) {
        if (!starts_with(in + pos, size - pos, gzip_magic))
            return result.trailing_garbage();
        const unsigned char *member = reinterpret_cast<const unsigned char *>(in + pos);
        // libdeflate tells bad data from nothing else, and skips the header
        // checks: zlib reads such a member again and says what is wrong.
        if (!gzip_header_checks_pass(member, size - pos))
            return gunzip_rest_with_zlib(in, size, pos, out, options);
        // The room a member is first given: the stream's last length field
        // (the member's own when it is the last), else the guess.
        const size_t declared = gzip_size_hint(in + pos, size - pos);
        if (declared > one_call_max)
            return gunzip_rest_with_zlib(in, size, pos, out, options);
        size_t room = std::max(declared ? declared : first_guess(size - pos), size_t(1) << 16);
        for (;;) {
            room = std::min(std::min(room, one_call_max), bound - out.size());
            if (!out.reserve_spare(room, bound))
                return result.out_of_memory();
            size_t in_used = 0, out_used = 0;
            const libdeflate_result status = libdeflate_gzip_decompress_ex(
                d.get(), in + pos, size - pos, out.spare(), room, &in_used, &out_used);
            if (status == LIBDEFLATE_SUCCESS) {
                out.commit(out_used);
                pos += in_used;
                if (out.size() == bound)
                    return result.too_large();
                if (poll.stop_after(in_used + out_used))
                    return result.cancelled();
                break;
            }
            if (status != LIBDEFLATE_INSUFFICIENT_SPACE)
                return gunzip_rest_with_zlib(in, size, pos, out, options);
            if (room == bound - out.size())
                return result.too_large();
            // Each retry decodes the member again in twice the room, so a
            // guess that was too small costs at most as much again; a member
            // past one call's room streams through zlib.
            if (room == one_call_max)
                return gunzip_rest_with_zlib(in, size, pos, out, options);
            room *= 2;
        }
    }
    return result.ok();
}

}  // namespace decompress_detail
}  // namespace dralvo
