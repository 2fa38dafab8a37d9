#pragma once
// Counting unequal byte positions: sixteen byte lanes a step, a byte-wise tail.

#include <cstddef>
#include <cstdint>

uint64_t count_different_bytes(const uint8_t* a, const uint8_t* b, size_t n);
