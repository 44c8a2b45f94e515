// A set of interface numbers: a bit per number, in eight 32-bit words, so
// that it lives on the stack or in an error-log dump. IRQL: any.
#pragma once

#include "kernel.h"

namespace InterfaceNumberSet {

constexpr ULONG Words = 256 / 32;

inline VOID Add(ULONG* set, UCHAR number)
{
    set[number / 32] |= 1u << (number % 32);
}

inline bool Contains(const ULONG* set, ULONG number)
{
    return (set[number / 32] & (1u << (number % 32))) != 0;
}

// Bits set in `word`; no library routine, which the image has none of.
inline ULONG BitsIn(ULONG word)
{
    word = word - ((word >> 1) & 0x55555555u);
    word = (word & 0x33333333u) + ((word >> 2) & 0x33333333u);
    word = (word + (word >> 4)) & 0x0F0F0F0Fu;
    return (word * 0x01010101u) >> 24;
}

// How many numbers of the set are below `number`: its place among them in
// ascending order.
inline ULONG CountBelow(const ULONG* set, UCHAR number)
{
    ULONG count = 0;
    for (ULONG word = 0; word < ULONG(number / 32); word++) {
        count += BitsIn(set[word]);
    }
    const ULONG below = (1u << (number % 32)) - 1;
    return count + BitsIn(set[number / 32] & below);
}

}  // namespace InterfaceNumberSet
