// Hostile compressed data frames for the receiving side: the first byte picks
// the method and the frame size, the rest is the stream. Whatever comes, the
// decompressor must not crash, spin, or write far beyond the room it is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundations/logging.h"
#include "protocol/compression.h"
#include "protocol/cram.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorvik::log_configure(0, 0, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    zorvik::platform::file_ptr sink;
    if (zorvik::platform::system_env().open("/dev/null", zorvik::platform::open_mode::append_create,
                                            sink) != 0)
        std::abort();
    const int method = (data[0] & 1) ? zorvik::zmethod_bz2 : zorvik::zmethod_gz;
    const std::size_t frame = 1 + (data[0] >> 1) * 37;
    ++data;
    --size;

    zorvik::session_state s;
    s.in_file.netname = "fuzz";
    s.in_stream =
        zorvik::file_writer(std::move(sink), zorvik::session_state::in_stream_buffer_size);
    s.in_zmethod = method;
    const std::uint64_t room = 1 << 20;
    for (std::size_t at = 0; at < size; at += frame) {
        const std::size_t len = size - at < frame ? size - at : frame;
        const std::uint64_t before = s.z_in_raw;
        if (!zorvik::decompress_data_block(s, data + at, len, room)) break;
        if (s.z_in_raw - before > room + zorvik::zchunk_size) std::abort();
    }
    zorvik::reset_recv_compression(s);

    // The same bytes as an option word.
    (void)zorvik::parse_cram_challenge(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
