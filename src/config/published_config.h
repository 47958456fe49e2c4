// A configuration once it is shared: the settings read, never changed again
// (their node table aside, which has a lock of its own), held by the
// managers, the sessions and the exit routine through config_ptr. When the
// last holder lets go, the set is freed with "previous config is no longer
// in use, unloading" at level 4, except while the process exits: then it
// stays in place, since a thread that did not end in time may still look
// at it and the process ends anyway.
#pragma once

#include <memory>

#include "config/config_set.h"

namespace zorvik {

class published_config {
  public:
    explicit published_config(std::unique_ptr<config_set> settings)
        : settings_(std::move(settings)) {}
    const config_set& settings() const { return *settings_; }

  private:
    std::unique_ptr<config_set> settings_;
};

using config_ptr = std::shared_ptr<const published_config>;

// Shares a set that was read (config_read); null for null.
config_ptr config_publish(std::unique_ptr<config_set> settings);

}  // namespace zorvik
