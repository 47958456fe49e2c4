// Storage for a process-wide object that is built before main and never
// destroyed: a thread that still runs while the process exits may use it
// (a lock, above all), and a destroyed object under it would be undefined
// behaviour.
#pragma once

namespace zorvik {

template <class T>
union never_destroyed {
    T value;
    constexpr never_destroyed() : value() {}
    ~never_destroyed() {}
};

}  // namespace zorvik
