// The kinds of a queue item, as named values: what it is, and what becomes
// of its file once sent. The letters and prefixes that stand for them in
// files are read where those files are read.
#pragma once

namespace zorvik {

// What becomes of a file once the remote has confirmed it. In a FLO list
// a line starting with '^' means delete_file, '#' truncate (sending.h
// reads them); a response file of a request processor names its own
// (srif.h).
enum class after_sent : char {
    keep,
    delete_file,
    truncate,
    delete_after_success,  // goes to the kill list (file requests)
    delete_at_end,         // deleted at the session's end, whatever its outcome (request answers)
};

// What a queue item is; from an outbound file's extension (outbound_walk.h).
enum class item_type : char {
    file,      // a plain file (boxes, request answers, the files a FLO list names)
    netmail,   // ?ut
    request,   // .req
    flo_list,  // ?lo
    status,    // .stc: a link status file naming the file to send
};

}  // namespace zorvik
