// SPDX-License-Identifier: MIT
// A circular list with a head of its own type: the head's next is the first
// node and its previous the last, so appending and removing need no test for
// an empty list. A node needs `next` and `previous`.
#pragma once

template <typename Node> void ring_append(Node* head, Node* node) {
    node->previous = head->previous;
    node->next = head;
    head->previous->next = node;
    head->previous = node;
}

template <typename Node> void ring_remove(Node* node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    node->previous = node->next = nullptr;
}
