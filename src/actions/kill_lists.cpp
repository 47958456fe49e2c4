#include "actions/kill_lists.h"

#include <algorithm>

#include "actions/srif.h"
#include "foundations/files.h"
#include "foundations/logging.h"

namespace zorvik {

// Paths are kept whole: a path cut to some length could name another file,
// and these lists end in deletions and in requests handed to processors.

void kill_list_add(session_shared& s, const std::string& path, kill_when when) {
    s.kill_list.push_back(kill_entry{path, when});
}

void kill_list_take_queued(session_shared& s, file_queue& q) {
    for (queue_item& item : q.items) {
        if (item.action != after_sent::delete_at_end) continue;
        item.action = after_sent::keep;
        kill_list_add(s, item.path, kill_when::always);
    }
}

void kill_list_process(platform::env& env, std::vector<kill_entry>& list, session_outcome outcome) {
    log_msg(6, "processing kill list");
    for (const kill_entry& e : list) {
        if (e.when == kill_when::always || outcome == session_outcome::successful)
            (void)delete_file(env, e.path);
    }
}

void rcvd_list_add(session_shared& s, const std::string& path) {
    // A request waits once, however many processors want it.
    if (std::find(s.rcvd_list.begin(), s.rcvd_list.end(), path) != s.rcvd_list.end()) return;
    s.rcvd_list.push_back(path);
}

void rcvd_list_process(platform::env& env, session_shared& s, const config_set& config) {
    if (s.rcvd_list.empty()) return;
    log_msg(6, "processing rcvd list");
    for (const std::string& path : s.rcvd_list) srif_run_requests(env, s, path, config);
    s.rcvd_list.clear();
    if (s.queue) kill_list_take_queued(s, *s.queue);
}

}  // namespace zorvik
