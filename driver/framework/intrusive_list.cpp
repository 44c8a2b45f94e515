/*
 * Turns element pointers into embedded links and back around a circular anchor, so no operation
 * needs a special case for the first or last element.
 */
#include "framework/intrusive_list.h"

VOID IntrusiveList::InsertTail(PVOID element)
{
    InsertTailList(&anchor, LinkOf(element));
}

PVOID IntrusiveList::RemoveHead()
{
    if (IsEmpty()) {
        return nullptr;
    }
    PLIST_ENTRY link = RemoveHeadList(&anchor);
    // Makes IsLinked false and a later Remove harmless.
    InitializeLink(link);
    return ElementOf(link);
}

VOID IntrusiveList::Remove(PVOID element)
{
    PLIST_ENTRY link = LinkOf(element);
    RemoveEntryList(link);
    InitializeLink(link);
}

PVOID IntrusiveList::Next(PVOID element) const
{
    const LIST_ENTRY* link = element == nullptr ? &anchor : LinkOf(element);
    if (link->Flink == &anchor) {
        return nullptr;
    }
    return ElementOf(link->Flink);
}
