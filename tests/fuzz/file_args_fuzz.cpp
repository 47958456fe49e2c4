// Arbitrary argument texts of M_FILE, M_GET, M_GOT and M_SKIP: the parser
// must stay inside the text, and what it accepts must be consistent: words
// without blanks, numbers that match their texts, an offset request exactly
// for "-1", and a record made from the arguments that names the same file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundations/logging.h"
#include "protocol/file_args.h"
#include "protocol/frames.h"

namespace {

bool has_blank(const std::string& w) {
    return w.find_first_of(" \t\r\n") != std::string::npos;
}

void check(int type, const char* text) {
    const int words = type == zorvik::M_FILE || type == zorvik::M_GET ? 4 : 3;
    zorvik::session_state s;
    zorvik::file_args a;
    if (!zorvik::parse_file_args(s, type, text, words, a)) {
        // A refusal is answered with M_ERR.
        if (s.msgs.empty() || s.msgs.back().type != zorvik::M_ERR) std::abort();
        return;
    }
    if (!s.msgs.empty()) std::abort();
    if (a.netname.empty() || a.size_text.empty() || a.time_text.empty()) std::abort();
    if (has_blank(a.netname) || has_blank(a.size_text) || has_blank(a.time_text)) std::abort();
    if (words == 4) {
        if (a.offset_text.empty() || has_blank(a.offset_text)) std::abort();
        if (a.offset_request != (a.offset_text == "-1")) std::abort();
    } else if (!a.offset_text.empty() || a.offset_request) {
        std::abort();
    }
    // A size in at most 19 plain digits reads as that number.
    if (a.size_text.size() <= 19 &&
        a.size_text.find_first_not_of("0123456789") == std::string::npos &&
        a.size != std::strtoull(a.size_text.c_str(), nullptr, 10))
        std::abort();
    zorvik::xfer_file f;
    f.netname = a.netname;
    f.size = a.size;
    f.mtime = a.time;
    if (!zorvik::same_file(f, a.netname, a.size, a.time)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorvik::log_configure(0, -100, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the bytes and a terminator at the end of the block, as the
    // receive buffer holds a command's text (it may hold a zero byte).
    auto text = std::make_unique<char[]>(size + 1);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    for (const int type : {zorvik::M_FILE, zorvik::M_GET, zorvik::M_GOT, zorvik::M_SKIP})
        check(type, text.get());
    return 0;
}
