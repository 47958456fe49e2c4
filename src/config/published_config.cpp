/*
 * Wraps settings in a shared pointer whose deleter skips both the log line and the delete while
 * the process exits, leaving the set allocated.
 */
#include "config/published_config.h"

#include "foundations/exiting.h"
#include "foundations/logging.h"

namespace zorvik {

namespace {

void let_go(const published_config* set) {
    if (exiting()) return;
    log_msg(4, "previous config is no longer in use, unloading");
    delete set;
}

}  // namespace

config_ptr config_publish(std::unique_ptr<config_set> settings) {
    if (!settings) return nullptr;
    return config_ptr(new published_config(std::move(settings)), let_go);
}

}  // namespace zorvik
