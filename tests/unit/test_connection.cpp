// Associations between client sockets and probes: cookie ids, counts,
// last-user close and the auto-exit rule.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common.h"
#include "sock_info.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"
#include "zolvix_usb.h"

namespace {

// Taken before any test runs: the counter's value at program start.
const uint32_t initial_assoc_index = assoc_index;

// Every test starts from the same state: two registered probes, two socket records with keys 1 and
// 2, and both auto-exit flags off. assoc_list, the registry and the flags are globals, so whatever
// a test leaves there would show up in the next one's counts. assoc_index is not reset, so tests
// compare cookies with a value read at their own start.
class Associations : public ::testing::Test {
 protected:
    void SetUp() override
    {
        // AutoExitRuleOnClose calls SetUp again on the same object. Without this, probes[0] would
        // still be the pointer from the previous round, whose registry has been cleared.
        probes.clear();
        socks.clear();
        libusb_device_descriptor desc{};
        desc.idVendor = 0x0483;
        desc.idProduct = 0x3748;
        for (const char *serial : {"PROBE-A-0000000000000000", "PROBE-B-0000000000000000"}) {
            probes.push_back(zolvix_add_entry(nullptr, nullptr, &desc, serial));
            ASSERT_NE(probes.back(), nullptr);
        }
        for (unsigned key = 1; key <= 2; key++) {
            socks.push_back(std::make_unique<_sock_info>());
            socks.back()->key = key;
        }
        auto_exit_flag = false;
        ask_to_kill = false;
    }
    void TearDown() override
    {
        // The safe form saves the next node in n before the body runs, because the body deletes
        // the record that contains pos. Unlinking has to come before the delete, as it still uses
        // the node.
        list_for_each_safe(pos, n, &assoc_list) {
            list_del(pos);
            delete list_entry(pos, zolvix_assoc, list);
        }
        // Done after the associations are gone, since each of them points at a probe entry.
        zolvix_clear_registry();
        auto_exit_flag = false;
        ask_to_kill = false;
    }

    std::vector<zolvix_usb *> probes;
    std::vector<std::unique_ptr<_sock_info>> socks;
};

// Reads the copy taken at program start, so the result does not depend on how many cookies other
// tests have used up before.
TEST(CookieIds, StartAt256)
{
    EXPECT_EQ(initial_assoc_index, 256u);
    EXPECT_EQ(ZOLVIX_FIRST_COOKIE_ID, 256u);
}

// With first at 256, a gets 256 and b 257; after a is closed, c gets 258 and not the freed 256. An
// old cookie therefore cannot suddenly name someone else's association.
TEST_F(Associations, CookieIdsCountUpAndAreNotReused)
{
    const uint32_t first = assoc_index;
    zolvix_assoc *a = add_connection(probes[0], socks[0].get());
    zolvix_assoc *b = add_connection(probes[1], socks[1].get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->key, first);
    EXPECT_EQ(b->key, first + 1);
    EXPECT_TRUE(a->valid);
    EXPECT_EQ(a->zolvix_usb, probes[0]);
    EXPECT_EQ(a->sock_info, socks[0].get());

    close_connection(a->key);
    zolvix_assoc *c = add_connection(probes[0], socks[0].get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->key, first + 2);
    // List order is creation order.
    EXPECT_EQ(list_entry(assoc_list.next, zolvix_assoc, list), b);
    EXPECT_EQ(list_entry(assoc_list.prev, zolvix_assoc, list), c);
}

TEST_F(Associations, CounterWrapsModulo32Bits)
{
    // The counter hands out its current value and then steps, so the largest value is still used
    // once before 0 follows. It is not put back afterwards, which is why other tests must not
    // assume a start value.
    assoc_index = 0xFFFFFFFFu;
    EXPECT_EQ(new_assoc_index(), 0xFFFFFFFFu);
    EXPECT_EQ(new_assoc_index(), 0u);
}

TEST_F(Associations, LookupsAndCounts)
{
    // Client 1 opens probe A twice and probe B once; client 2 opens A.
    zolvix_assoc *a1 = add_connection(probes[0], socks[0].get());
    zolvix_assoc *a2 = add_connection(probes[0], socks[0].get());
    zolvix_assoc *b1 = add_connection(probes[1], socks[0].get());
    zolvix_assoc *a3 = add_connection(probes[0], socks[1].get());
    ASSERT_TRUE(a1 && a2 && b1 && a3);
    EXPECT_NE(a1->key, a2->key);

    // These counts are associations, not distinct clients: client 1 counts twice on probe A
    // through a1 and a2, and a3 makes three. In the same way the total below is 4 with only two
    // sockets.
    EXPECT_EQ(get_nb_client_for_usb(probes[0]->key), 3);
    EXPECT_EQ(get_usb_number_client(probes[0]->key), 3);
    EXPECT_EQ(get_nb_client_for_usb(probes[1]->key), 1);
    EXPECT_EQ(get_nb_client_for_usb(0x12345678), 0);
    EXPECT_EQ(get_tcp_number_client(), 4);

    EXPECT_EQ(get_connection_by_name(a2->key), a2);
    EXPECT_EQ(get_connection_by_name(a3->key + 100), nullptr);
    // By socket: the first association of a record with the same key.
    _sock_info same_key{};
    // A different object with the same key, so finding a3 shows that the match is by key and not
    // by address.
    same_key.key = socks[1]->key;
    EXPECT_EQ(get_connection_by_sock(socks[0].get()), a1);
    EXPECT_EQ(get_connection_by_sock(&same_key), a3);
    _sock_info stranger{};
    stranger.key = 99;
    EXPECT_EQ(get_connection_by_sock(&stranger), nullptr);
}

TEST_F(Associations, LastUserClosesTheProbe)
{
    zolvix_assoc *first = add_connection(probes[0], socks[0].get());
    zolvix_assoc *second = add_connection(probes[0], socks[1].get());
    ASSERT_TRUE(first && second);
    const uint32_t second_key = second->key;
    // Set by hand so that the closes below have an open state to keep or to clear.
    probes[0]->opened = true;

    EXPECT_EQ(close_connection(first->key), 0);
    EXPECT_TRUE(probes[0]->opened) << "another client still holds the probe";
    EXPECT_EQ(get_nb_client_for_usb(probes[0]->key), 1);

    EXPECT_EQ(close_connection(second_key), 0);
    EXPECT_FALSE(probes[0]->opened);
    EXPECT_EQ(probes[0]->dev->fd, nullptr);
    EXPECT_TRUE(list_empty(&assoc_list));
    // The entry stays registered.
    EXPECT_EQ(get_zolvix_by_name(probes[0]->key), probes[0]);
}

TEST_F(Associations, ClosingAnUnknownCookieChangesNothing)
{
    zolvix_assoc *a = add_connection(probes[0], socks[0].get());
    ASSERT_NE(a, nullptr);
    // Cookies count up, so the one after the newest has not been given out yet. The result is 0
    // here too, which means callers cannot tell an unknown cookie from a real close by it.
    EXPECT_EQ(close_connection(a->key + 1), 0);
    EXPECT_EQ(get_tcp_number_client(), 1);
    EXPECT_EQ(get_connection_by_name(a->key), a);
}

TEST_F(Associations, AutoExitRuleOnClose)
{
    struct Case {
        const char *what;
        bool auto_exit;
        std::vector<int> assoc_probes;    // probe index of each association
        std::vector<int> removed_probes;  // probes that leave the registry
        std::vector<int> close_order;     // association indexes
        std::vector<bool> ask_after;      // ask_to_kill after each close
    };
    // In "one probe, two clients" both associations use probe A. Closing index 1 first leaves
    // index 0, so nothing is asked; closing index 0 empties the list and sets ask_to_kill. With
    // two probes, losing the last client of one is not enough either.
    const Case cases[] = {
        {"auto-exit off", false, {0}, {}, {0}, {false}},
        {"only association", true, {0}, {}, {0}, {true}},
        {"two probes, one client each", true, {0, 1}, {}, {0, 1}, {false, true}},
        {"one probe, two clients", true, {0, 0}, {}, {1, 0}, {false, true}},
        {"probe removed, last association", true, {0}, {0}, {0}, {true}},
        {"probe removed, another association left", true, {0, 1}, {0}, {0, 1}, {false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp once, so each case first clears what is there and
        // then builds a fresh state. This must come before auto_exit_flag is set, because SetUp
        // turns it off.
        TearDown();
        SetUp();
        auto_exit_flag = c.auto_exit;
        std::vector<uint32_t> keys;
        for (size_t i = 0; i < c.assoc_probes.size(); i++) {
            zolvix_assoc *a = add_connection(probes[c.assoc_probes[i]], socks[i % 2].get());
            ASSERT_NE(a, nullptr);
            keys.push_back(a->key);
        }
        // Removal comes after the associations are made, so the closes below must work for a probe
        // that is no longer registered.
        for (int p : c.removed_probes)
            zolvix_remove_entry(probes[p]);
        for (size_t step = 0; step < c.close_order.size(); step++) {
            EXPECT_EQ(close_connection(keys[c.close_order[step]]), 0);
            EXPECT_EQ(ask_to_kill, c.ask_after[step]) << "after close " << step;
        }
        EXPECT_TRUE(list_empty(&assoc_list));
    }
}

TEST_F(Associations, AutoExitRuleWhenASocketLeavesWithoutAssociation)
{
    zolvix_assoc *a = add_connection(probes[0], socks[0].get());
    ASSERT_NE(a, nullptr);
    auto_exit_flag = true;
    EXPECT_FALSE(evaluate_auto_kiil(0)) << "an association is left";
    EXPECT_FALSE(ask_to_kill);

    close_connection(a->key);
    // The close above ran with auto-exit on and nothing left, which already sets the flag. It is
    // cleared so that the next answers come from evaluate_auto_kiil alone.
    ask_to_kill = false;
    auto_exit_flag = false;
    EXPECT_FALSE(evaluate_auto_kiil(0)) << "auto-exit off";
    auto_exit_flag = true;
    EXPECT_TRUE(evaluate_auto_kiil(0));
    EXPECT_TRUE(ask_to_kill);
    // Once set, the answer stays yes.
    ASSERT_NE(add_connection(probes[1], socks[1].get()), nullptr);
    // The same call with an association left gave false at the start of this test; the difference
    // is that ask_to_kill is now set.
    EXPECT_TRUE(evaluate_auto_kiil(0));
}

}  // namespace
