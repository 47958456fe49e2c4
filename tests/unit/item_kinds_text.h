// Names of the queue item kinds for test expectations and failure messages
// (GoogleTest prints them through PrintTo).
#pragma once

#include <ostream>

#include "outbound/item_kinds.h"

namespace zorvik {

// The returned texts are string literals, so callers may keep the pointer and must not free it.
inline const char* kind_text(after_sent a) {
    switch (a) {
        case after_sent::keep:
            return "keep";
        case after_sent::delete_file:
            return "delete";
        case after_sent::truncate:
            return "truncate";
        case after_sent::delete_after_success:
            return "delete-after-success";
        case after_sent::delete_at_end:
            return "delete-at-end";
    }
    // Reached only by a value that matches no case, such as a cast integer; without it the
    // function would end with no return value.
    return "?";
}

inline const char* kind_text(item_type t) {
    switch (t) {
        case item_type::file:
            return "file";
        case item_type::netmail:
            return "netmail";
        case item_type::request:
            return "request";
        case item_type::flo_list:
            return "flo-list";
        case item_type::status:
            return "status";
    }
    return "?";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// enum.
inline void PrintTo(after_sent a, std::ostream* os) {
    *os << kind_text(a);
}
inline void PrintTo(item_type t, std::ostream* os) {
    *os << kind_text(t);
}

}  // namespace zorvik
