/*
 * Checks the two lists a session builds up: files to delete, and received requests that wait for
 * their processor. Paths enter the first list directly or from queued items marked delete_at_end,
 * and processing it weighs the condition of each entry against the session outcome. The second
 * list holds a path once, however often it is added. The tests work on the fixture's session_, so
 * a loop that reuses it has to clear the list between passes.
 */
#include "actions/kill_lists.h"

#include "actions_fixture.h"
#include "unit/item_kinds_text.h"

namespace zorvik::actions_test {
namespace {

class kill_lists_test : public actions_test {};

TEST_F(kill_lists_test, SessionOutcomeDecidesWhatIsDeleted) {
    struct row {
        session_outcome outcome;
        bool request_left;  // the sent request (deleted only after success)
    };
    // A failed session keeps the after_success entry but still deletes the always entry; a
    // successful one deletes both.
    const row rows[] = {{session_outcome::failed, true}, {session_outcome::successful, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.outcome == session_outcome::successful ? "successful session"
                                                              : "failed session");
        // Written anew in each pass, because the pass before has unlinked at least the answer.
        // Without the files, the second pass would prove nothing about deletion.
        const std::string request = tree_.write("out/139c0031.req", "files.zip\n");
        const std::string answer = tree_.write("files/answer.zip", "x");
        session_.kill_list.clear();
        kill_list_add(session_, request, kill_when::after_success);
        kill_list_add(session_, answer, kill_when::always);
        kill_list_process(env_, session_.kill_list, r.outcome);
        EXPECT_EQ(test::file_exists(request), r.request_left);
        EXPECT_FALSE(test::file_exists(answer));
        EXPECT_TRUE(logged("processing kill list"));
        EXPECT_TRUE(logged("unlinked `" + answer + "'"));
    }
}

TEST_F(kill_lists_test, QueuedDeleteAtEndItemsMoveToTheKillList) {
    file_queue q;
    const fido_addr a = addr(2, 5020, 49, 0);
    queue_append_last(env_, q, "/f/taken", a, 'h', after_sent::delete_at_end, item_type::file,
                      config_);
    queue_append_last(env_, q, "/f/waiting", a, 'h', after_sent::delete_at_end, item_type::file,
                      config_);
    queue_append_last(env_, q, "/f/once-sent", a, 'h', after_sent::delete_file, item_type::file,
                      config_);
    queue_append_last(env_, q, "/f/keep", a, 'h', after_sent::keep, item_type::file, config_);
    // Taking an item leaves it in q.items, so /f/taken is still among the four actions compared
    // below and is collected like the waiting one.
    ASSERT_NE(queue_take_next(q), nullptr);

    // Each delete_at_end item gives one kill entry and has its action set to keep, which is why a
    // repeated call adds nothing. The delete_file item is left alone, as its deletion belongs to
    // the sending.
    kill_list_take_queued(session_, q);
    std::vector<after_sent> actions;
    for (const queue_item& i : q.items) actions.push_back(i.action);
    EXPECT_EQ(actions, (std::vector<after_sent>{after_sent::keep, after_sent::keep,
                                                after_sent::delete_file, after_sent::keep}));
    ASSERT_EQ(session_.kill_list.size(), 2u);
    EXPECT_EQ(session_.kill_list[0].path, "/f/taken");
    EXPECT_EQ(session_.kill_list[1].path, "/f/waiting");
    for (const kill_entry& e : session_.kill_list) EXPECT_EQ(e.when, kill_when::always);

    // A second pass finds nothing new.
    kill_list_take_queued(session_, q);
    EXPECT_EQ(session_.kill_list.size(), 2u);
}

TEST_F(kill_lists_test, EmptyReceivedListLeavesTheQueue) {
    session_.queue = std::make_unique<file_queue>();
    queue_append_last(env_, *session_.queue, "/f/x", addr(2, 5020, 49, 0), 'h',
                      after_sent::delete_at_end, item_type::file, config_);
    // With rcvd_list empty, the call must not move delete_at_end items to the kill list either.
    rcvd_list_process(env_, session_, config_);
    EXPECT_EQ(session_.queue->items.front().action, after_sent::delete_at_end);
    EXPECT_TRUE(session_.kill_list.empty());
    EXPECT_TRUE(not_logged("processing rcvd list"));
}

TEST_F(kill_lists_test, PathsAreKeptWhole) {
    // Cut to some length, a path would name another file: one to delete, or
    // one to hand to a request processor.
    const std::string longer = "/" + std::string(300, 'k');
    kill_list_add(session_, longer, kill_when::always);
    rcvd_list_add(session_, longer);
    rcvd_list_add(session_, longer);
    ASSERT_EQ(session_.kill_list.size(), 1u);
    EXPECT_EQ(session_.kill_list[0].path, longer);
    ASSERT_EQ(session_.rcvd_list.size(), 1u) << "one request waits once";
    EXPECT_EQ(session_.rcvd_list[0], longer);
}

}  // namespace
}  // namespace zorvik::actions_test
