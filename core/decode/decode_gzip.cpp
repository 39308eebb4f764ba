// gzip: libdeflate, the fast decoder, and zlib, which names the fault
// libdeflate only finds; members one after the other, as gzip reads them.
#include "decoders.h"

#include <libdeflate.h>
#include <zlib.h>

namespace dralvo {
namespace decompress_detail {
namespace {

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

}  // namespace

DecompressResult gunzip_zlib(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::gzip);
    if (!reserve_hint(out, gzip_size_hint(in, size), size))
        return result.out_of_memory();
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // 16 + MAX_WBITS: the gzip wrapper, with its CRC-32 and length checked.
    switch (inflateInit2(&z, 16 + MAX_WBITS)) {
    case Z_OK:
        break;
    case Z_MEM_ERROR:
        return result.out_of_memory();
    default:
        return result.corrupt("the decoder could not start");
    }
    DecompressResult r = result.ok();
    size_t pos = 0;
    for (;;) {
        if (z.avail_in == 0) {
            z.next_in = (Bytef *)(in + pos);
            z.avail_in = (uInt)std::min(size - pos, window_limit);
            pos += z.avail_in;
        }
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        z.next_out = (Bytef *)out.spare();
        z.avail_out = (uInt)std::min(out.spare_size(), window_limit);
        const uInt offered = z.avail_out;
        const int status = inflate(&z, Z_NO_FLUSH);
        out.commit(offered - z.avail_out);
        if (status == Z_STREAM_END) {
            const size_t consumed = pos - z.avail_in;
            if (consumed == size)
                break;
            if (!starts_with(in + consumed, size - consumed, gzip_magic)) {
                r = result.trailing_garbage();
                break;
            }
            inflateReset(&z);
            continue;
        }
        if (status == Z_OK || status == Z_BUF_ERROR) {
            // Room left and no input left: the member goes on past the end.
            if (z.avail_in == 0 && pos == size && z.avail_out > 0) {
                r = result.truncated();
                break;
            }
            continue;
        }
        if (status == Z_MEM_ERROR)
            r = result.out_of_memory();
        else
            r = result.corrupt(z.msg ? z.msg : "invalid data");
        break;
    }
    inflateEnd(&z);
    return r;
}

DecompressResult gunzip_libdeflate(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::gzip);
    if (!reserve_hint(out, gzip_size_hint(in, size), size))
        return result.out_of_memory();
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d)
        return result.out_of_memory();
    DecompressResult r = result.ok();
    size_t pos = 0;
    while (pos < size) {
        if (!starts_with(in + pos, size - pos, gzip_magic)) {
            r = result.trailing_garbage();
            break;
        }
        size_t in_used = 0, out_used = 0;
        const unsigned char *member = reinterpret_cast<const unsigned char *>(in + pos);
        const libdeflate_result status =
            gzip_header_checks_pass(member, size - pos)
                ? libdeflate_gzip_decompress_ex(d, in + pos, size - pos, out.spare(),
                                                out.spare_size(), &in_used, &out_used)
                : LIBDEFLATE_BAD_DATA;
        if (status == LIBDEFLATE_SUCCESS) {
            out.commit(out_used);
            pos += in_used;
            continue;
        }
        if (status == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // The member starts again in a buffer twice the size: a hint
            // that was too small costs at most as much again.
            if (!out.reserve_spare(out.spare_size() + 1)) {
                r = result.out_of_memory();
                break;
            }
            continue;
        }
        // libdeflate tells bad data from nothing else: zlib reads the rest
        // again and says what is wrong.
        libdeflate_free_decompressor(d);
        return gunzip_zlib(in + pos, size - pos, out);
    }
    libdeflate_free_decompressor(d);
    return r;
}

}  // namespace decompress_detail
}  // namespace dralvo
