// Intrusive circular doubly linked list. The node sits inside the record;
// an empty head points to itself; new elements go to the tail.
#pragma once

#include <cstddef>

struct list_head {
    list_head *next;
    list_head *prev;
};

#define LIST_HEAD_INIT(name)                                                                       \
    {                                                                                              \
        &(name), &(name)                                                                           \
    }

inline void INIT_LIST_HEAD(list_head *head)
{
    head->next = head;
    head->prev = head;
}

inline bool list_empty(const list_head *head)
{
    return head->next == head;
}

inline void list_add_between(list_head *entry, list_head *prev, list_head *next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

// Appends at the tail.
inline void list_add_tail(list_head *entry, list_head *head)
{
    list_add_between(entry, head->prev, head);
}

// Inserts right after the head.
inline void list_add(list_head *entry, list_head *head)
{
    list_add_between(entry, head, head->next);
}

// Unlinks the entry and clears its links.
inline void list_del(list_head *entry)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    entry->next = nullptr;
    entry->prev = nullptr;
}

// Unlinks the entry and inserts it right after another head.
inline void list_move(list_head *entry, list_head *head)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    list_add(entry, head);
}

#define list_entry(ptr, type, member)                                                              \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

#define list_for_each(pos, head) for (list_head *pos = (head)->next; pos != (head); pos = pos->next)

// Walk that tolerates removal of the current element.
#define list_for_each_safe(pos, n, head)                                                           \
    for (list_head *pos = (head)->next, *n = pos->next; pos != (head); pos = n, n = pos->next)

// Number of elements of any list.
unsigned list_count(const list_head *list_to_count);
