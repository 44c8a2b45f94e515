// A circular doubly linked list threaded through a LIST_ENTRY link embedded in
// each element. The head knows where the link lies inside its elements, so
// elements go in and come out as element pointers. Guarded by its owner.
#pragma once

#include "kernel.h"

class IntrusiveList {
public:
    // An empty list of elements whose link is `linkOffset` bytes into them.
    // IRQL: any.
    explicit IntrusiveList(ULONG linkOffset = 0) { Initialize(linkOffset); }
    IntrusiveList(const IntrusiveList&) = delete;  // the head is linked to itself
    IntrusiveList& operator=(const IntrusiveList&) = delete;

    // Empties the head (first = last = the head) and fixes the link offset;
    // elements still linked are forgotten, not unlinked. IRQL: any.
    VOID Initialize(ULONG offset)
    {
        InitializeLink(&anchor);
        linkOffset = offset;
    }

    // A link in no list points at itself both ways. IRQL: any.
    static VOID InitializeLink(PLIST_ENTRY link) { link->Flink = link->Blink = link; }
    static bool IsLinked(const LIST_ENTRY* link) { return link->Flink != link; }  // IRQL: any

    // IRQL: any, with the owner's serialisation.
    bool IsEmpty() const { return anchor.Flink == &anchor; }
    // Links `element` after the current last one.
    VOID InsertTail(PVOID element);
    // Unlinks and returns the first element; null when the list is empty.
    PVOID RemoveHead();
    // Unlinks `element` wherever it stands; nothing for an element in no list.
    // The link points at itself afterwards.
    VOID Remove(PVOID element);
    // The first element for null, else the one after `element`; null at the end.
    PVOID Next(PVOID element) const;

    // Flink: the first element's link, Blink: the last one's; the head itself
    // when the list is empty, so the head closes the circle.
    LIST_ENTRY anchor;
    ULONG linkOffset;

private:
    PLIST_ENTRY LinkOf(PVOID element) const
    {
        return reinterpret_cast<PLIST_ENTRY>(static_cast<PUCHAR>(element) + linkOffset);
    }
    PVOID ElementOf(PLIST_ENTRY link) const { return reinterpret_cast<PUCHAR>(link) - linkOffset; }
};

// The same list with typed elements.
template <class Element>
class IntrusiveListOf : public IntrusiveList {
public:
    explicit IntrusiveListOf(ULONG linkOffset = 0) : IntrusiveList(linkOffset) {}

    VOID InsertTail(Element* element) { IntrusiveList::InsertTail(element); }
    Element* RemoveHead() { return static_cast<Element*>(IntrusiveList::RemoveHead()); }
    VOID Remove(Element* element) { IntrusiveList::Remove(element); }
    Element* Next(Element* element) const { return static_cast<Element*>(IntrusiveList::Next(element)); }
};
