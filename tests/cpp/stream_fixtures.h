// What the streaming tests share: the formats, stanzas of every shape the
// window must carry across a chunk boundary, and a decoder's whole output.
#ifndef DRALVO_TEST_STREAM_FIXTURES_H
#define DRALVO_TEST_STREAM_FIXTURES_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decode/decompress.h"
#include "decode/stream_decoder.h"

namespace stream_fixtures {

const dralvo::Compression all_formats[] = {dralvo::Compression::gzip, dralvo::Compression::xz,
                                           dralvo::Compression::zstd, dralvo::Compression::lz4,
                                           dralvo::Compression::bzip2};

inline std::string name_of(dralvo::Compression format) { return dralvo::compression_name(format); }

// Stanzas of every shape the window must carry across a chunk boundary:
// short and long, continuation lines, runs of blank lines, a long value.
inline std::string varied_stanzas(size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        s += "Package: p" + std::to_string(i) + "\nVersion: 1." + std::to_string(i % 7) + "\n";
        if (i % 5 == 0)
            s += "Description: short\n more\n\tand more\n";
        if (i % 11 == 0)
            s += "Long: " + std::string(300 + i % 200, 'x') + "\n";
        s += i % 13 == 0 ? "\n\n" : "\n";
    }
    return s;
}

inline std::unique_ptr<dralvo::StreamDecoder> decoder_of(dralvo::Compression format,
                                                         const std::string &data,
                                                         const dralvo::DecompressOptions &options)
{
    dralvo::DecompressResult failure;
    return dralvo::open_stream_decoder(format, data.data(), data.size(), options, &failure);
}

// Everything a decoder gives in calls of `room` bytes; `status` how it ended.
inline std::string fill_all(dralvo::StreamDecoder &decoder, size_t room, dralvo::DecompressStatus *status)
{
    std::string out;
    std::vector<char> buffer(room);
    for (;;) {
        const dralvo::FillResult r = decoder.fill(buffer.data(), room);
        out.append(buffer.data(), r.written);
        *status = r.status;
        if (r.status != dralvo::DecompressStatus::ok || r.ended)
            return out;
        EXPECT_EQ(r.written, room) << "a call that is not the last fills its room";
    }
}

}  // namespace stream_fixtures

#endif
