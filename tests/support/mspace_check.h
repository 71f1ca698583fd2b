// Heap checker for region allocator spaces (test-only).
#pragma once

#include <string>
#include <vector>

namespace ZOLV {

// Walks the space from its first chunk to the top, then every bin, and
// returns one line for each broken invariant; empty when the space is sound.
std::vector<std::string> checkMspace(void* space);

} // namespace ZOLV
