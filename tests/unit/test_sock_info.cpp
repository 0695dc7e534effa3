// Socket records: keys, initial state and the list they live in.
#include <gtest/gtest.h>

#include <vector>

#include "sock_info.h"

namespace {

// Records made by one test, appended to connection_list; whatever is left is
// unlinked and freed at the end.
class SockInfoList : public ::testing::Test {
 protected:
    // The list is shared by the whole process, and the tests count and compare its full content,
    // so a leftover record would spoil them.
    void SetUp() override { ASSERT_TRUE(list_empty(&connection_list)); }

    void TearDown() override
    {
        // Deleting unlinks the record, so the loop moves on by taking the first one again. In the
        // macro call, list_entry is both the macro and the member; the last argument stays a plain
        // name because no parenthesis follows it.
        while (!list_empty(&connection_list))
            delete_sock_info_from_list(list_entry(connection_list.next, _sock_info, list_entry));
    }

    // Allocation does not link a record; that is done here, at the tail, so list order is creation
    // order.
    _sock_info *add()
    {
        _sock_info *record = alloc_sock_info();
        if (record != nullptr)
            list_add_tail(&record->list_entry, &connection_list);
        return record;
    }

    static std::vector<unsigned> keys_forward()
    {
        std::vector<unsigned> keys;
        list_for_each(pos, &connection_list)
            keys.push_back(list_entry(pos, _sock_info, list_entry)->key);
        return keys;
    }

    // Follows only the prev links, so a removal that repairs just one direction is noticed.
    static std::vector<unsigned> keys_backward()
    {
        std::vector<unsigned> keys;
        for (list_head *pos = connection_list.prev; pos != &connection_list; pos = pos->prev)
            keys.push_back(list_entry(pos, _sock_info, list_entry)->key);
        return keys;
    }
};

TEST_F(SockInfoList, NewRecordIsBlankWithNoSocket)
{
    _sock_info *r = alloc_sock_info();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sock, ZOLVIX_INVALID_SOCKET);
    EXPECT_FALSE(r->is_socket_listening);
    EXPECT_EQ(r->total_recd, 0);
    EXPECT_EQ(r->total_sent, 0);
    EXPECT_FALSE(r->is_fd_close_recd);
    EXPECT_EQ(r->recd_data.data_size, 0u);
    EXPECT_EQ(r->recd_data.send_offset, 0u);
    EXPECT_FALSE(r->recd_data.transaction_in_progress);
    EXPECT_EQ(r->client_name[0], '\0');
    for (char c : r->recd_data.buf)
        ASSERT_EQ(c, 0);
    // This record was never linked, so it is freed directly instead of being deleted from the
    // list.
    free_sock_info(r);
}

TEST_F(SockInfoList, KeysCountUpAndAreNeverReused)
{
    // The counter holds the last key given out and keeps its value between tests. From 7, the
    // records get 8, 9 and 10, although 9 was deleted before the third was made.
    unsigned start = sock_info_keys;
    _sock_info *a = add();
    _sock_info *b = add();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->key, start + 1);
    EXPECT_EQ(b->key, a->key + 1);
    delete_sock_info_from_list(b);
    _sock_info *c = add();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->key, start + 3);
}

TEST_F(SockInfoList, DeletingAMiddleRecordKeepsTheOthersInOrder)
{
    EXPECT_EQ(get_nb_tcp_client(), 0u);
    std::vector<_sock_info *> r;
    for (int i = 0; i < 4; i++)
        r.push_back(add());
    EXPECT_EQ(get_nb_tcp_client(), 4u);

    delete_sock_info_from_list(r[1]);
    EXPECT_EQ(keys_forward(), (std::vector<unsigned>{r[0]->key, r[2]->key, r[3]->key}));
    EXPECT_EQ(keys_backward(), (std::vector<unsigned>{r[3]->key, r[2]->key, r[0]->key}));
    EXPECT_EQ(get_nb_tcp_client(), 3u);

    // Ends of the list: the head is relinked both ways.
    delete_sock_info_from_list(r[0]);
    delete_sock_info_from_list(r[3]);
    EXPECT_EQ(keys_forward(), (std::vector<unsigned>{r[2]->key}));
    EXPECT_EQ(keys_backward(), (std::vector<unsigned>{r[2]->key}));
    delete_sock_info_from_list(r[2]);
    EXPECT_TRUE(list_empty(&connection_list));
    // An empty list's head points to itself both ways; prev is checked on its own.
    EXPECT_EQ(connection_list.prev, &connection_list);
}

}  // namespace
