// Compressed test data made in the test itself, with the same libraries'
// encoders: one whole stream (member, frame) of `content` per call.
#ifndef DRALVO_TEST_COMPRESSORS_H
#define DRALVO_TEST_COMPRESSORS_H

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>

#include "decode/decompress.h"

// `content` deflated at `level` (0: stored blocks), with zlib's gzip
// wrapper (`window_bits` 16 + 15) or none (-15); `header`, if given, the
// wrapper's fields.
inline std::string deflated(const std::string &content, int level, int window_bits, gz_header *header = nullptr)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    if (header)
        deflateSetHeader(&z, header);
    std::string out(deflateBound(&z, content.size()) + 64, '\0');
    z.next_in = (Bytef *)content.data();
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = (Bytef *)&out[0];
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// `full_header`: with an extra field, a name, a comment and the header's
// own CRC, which the command-line tool never writes. `level` 0: stored.
inline std::string gzip_member(const std::string &content, bool full_header = false, int level = 6)
{
    gz_header header;
    std::memset(&header, 0, sizeof header);
    static unsigned char extra[] = {'d', 'r', 2, 0, 'x', 'y'};
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.name = (Bytef *)"Packages";
    header.comment = (Bytef *)"test";
    header.hcrc = 1;
    return deflated(content, level, 16 + MAX_WBITS, full_header ? &header : nullptr);
}

// A member of deflate data made elsewhere: `header` (ten bytes, or more
// with fields), the data, the trailer for `content`.
inline std::string gzip_wrap(const std::string &header, const std::string &deflate, const std::string &content)
{
    const uLong crc = crc32(0, (const Bytef *)content.data(), static_cast<uInt>(content.size()));
    std::string out = header + deflate;
    for (uLong v : {crc, uLong(content.size())})
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

inline std::string raw_deflate(const std::string &content) { return deflated(content, 6, -MAX_WBITS); }

// `content` as bgzip writes it: a member per `block` bytes, each with the
// "BC" subfield giving its size, then bgzip's empty last member.
inline std::string bgzip_members(const std::string &content, size_t block = 65280)
{
    std::string out;
    for (size_t at = 0; at <= content.size(); at += block) {
        const std::string part = content.substr(at, block);
        if (part.empty() && at > 0 && at == content.size())
            break;
        const std::string deflate = raw_deflate(part);
        const size_t member = 18 + deflate.size() + 8 - 1;   // BSIZE: the member's size less one
        std::string header("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
        header += static_cast<char>(member & 0xff);
        header += static_cast<char>(member >> 8);
        out += gzip_wrap(header, deflate, part);
    }
    return out + gzip_wrap(std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0", 18),
                           raw_deflate(""), "");
}

// `block_size`: 0 for one block, else the blocks of the threaded encoder.
inline std::string xz_stream(const std::string &content, uint64_t block_size = 0)
{
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_mt mt;
    std::memset(&mt, 0, sizeof mt);
    mt.threads = 2;
    mt.block_size = block_size;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    const lzma_ret started = block_size ? lzma_stream_encoder_mt(&s, &mt)
                                        : lzma_easy_encoder(&s, 1, LZMA_CHECK_CRC64);
    if (started != LZMA_OK)
        return std::string();
    std::string out(lzma_stream_buffer_bound(content.size()) + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t *>(content.data());
    s.avail_in = content.size();
    s.next_out = reinterpret_cast<uint8_t *>(&out[0]);
    s.avail_out = out.size();
    while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
    }
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

inline std::string zstd_frame(const std::string &content, bool declare_size = true)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t n;
    if (declare_size) {
        n = ZSTD_compress2(c, &out[0], out.size(), content.data(), content.size());
    } else {
        // A streamed frame, as from a pipe: the size is not known up front.
        ZSTD_inBuffer in = {content.data(), content.size(), 0};
        ZSTD_outBuffer o = {&out[0], out.size(), 0};
        while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
        }
        n = o.pos;
    }
    ZSTD_freeCCtx(c);
    out.resize(n);
    return out;
}

inline std::string lz4_frame(const std::string &content, bool declare_size = false)
{
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    prefs.frameInfo.contentSize = declare_size ? content.size() : 0;
    std::string out(LZ4F_compressFrameBound(content.size(), &prefs), '\0');
    out.resize(LZ4F_compressFrame(&out[0], out.size(), content.data(), content.size(), &prefs));
    return out;
}

inline std::string bzip2_stream(const std::string &content)
{
    unsigned n = static_cast<unsigned>(content.size() + content.size() / 100 + 600);
    std::string out(n, '\0');
    BZ2_bzBuffToBuffCompress(&out[0], &n, const_cast<char *>(content.data()),
                             static_cast<unsigned>(content.size()), 9, 0, 0);
    out.resize(n);
    return out;
}

inline std::string compress_as(dralvo::Compression format, const std::string &content)
{
    switch (format) {
    case dralvo::Compression::gzip:
        return gzip_member(content);
    case dralvo::Compression::xz:
        return xz_stream(content);
    case dralvo::Compression::zstd:
        return zstd_frame(content);
    case dralvo::Compression::lz4:
        return lz4_frame(content);
    case dralvo::Compression::bzip2:
        return bzip2_stream(content);
    case dralvo::Compression::none:
        break;
    }
    return content;
}

#endif
