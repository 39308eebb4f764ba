// The formats told apart by their magic numbers, and each handed to its
// decoder (decode_*.cpp).
#include "decompress.h"

#include "decoders.h"

namespace dralvo {

using namespace decompress_detail;

Compression detect_compression(const char *data, size_t size)
{
    if (starts_with(data, size, gzip_magic))
        return Compression::gzip;
    if (starts_with(data, size, xz_magic))
        return Compression::xz;
    if (starts_with(data, size, zstd_magic))
        return Compression::zstd;
    if (starts_with(data, size, lz4_magic))
        return Compression::lz4;
    if (is_bzip2_stream(data, size))
        return Compression::bzip2;
    return Compression::none;
}

const char *compression_name(Compression format)
{
    switch (format) {
    case Compression::gzip:
        return "gzip";
    case Compression::xz:
        return "xz";
    case Compression::zstd:
        return "zstd";
    case Compression::lz4:
        return "lz4";
    case Compression::bzip2:
        return "bzip2";
    case Compression::none:
        break;
    }
    return "none";
}

DecompressResult decompress(Compression format, const char *data, size_t size, OwnedBuffer &out,
                            const DecompressOptions &options)
{
    out.set_limit(options.max_output);
    switch (format) {
    case Compression::gzip:
        return options.gzip == GzipDecoder::zlib ? gunzip_zlib(data, size, out)
                                                 : gunzip_libdeflate(data, size, out);
    case Compression::xz:
        return unxz(data, size, out, options.xz_threads);
    case Compression::zstd:
        return unzstd(data, size, out);
    case Compression::lz4:
        return unlz4(data, size, out);
    case Compression::bzip2:
        return unbzip2(data, size, out);
    case Compression::none:
        break;
    }
    return Result(format).corrupt("not compressed");
}

}  // namespace dralvo
