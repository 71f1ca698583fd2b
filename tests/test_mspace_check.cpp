// The heap checker itself: a sound space passes, and each kind of damage it
// is meant to find is reported.
#include "mspace_check.h"
#include "zolv_dsp.h"
#include "zolv_mspace.h"
#include "zolv_mspace_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using namespace ZOLV;
using namespace ZOLV::mspace_layout;

namespace {

// Builds one small space from a fixed series of allocations and releases, shows that the checker
// accepts it, then breaks one thing at a time in a fresh copy and expects a complaint. Prepared
// lays out the space and keeps pointers into it, and each Damage entry edits heap words through
// those pointers. The parameterised test runs checkMspace before and after the edit, so whatever
// is reported afterwards stems from that edit. All spaces share this record through gGlobal.
GlobalState gRecord{};

// A space with a victim, two small free chunks in one bin, and a tree bin
// holding a root, a ring member of the root and a child.
struct Prepared {
  std::unique_ptr<char[]> storage;
  RegionState* m = nullptr;
  Chunk* root = nullptr;  // 256 bytes
  Chunk* child = nullptr; // 320 bytes: differs from the root in the first branching bit
  Chunk* ring = nullptr;  // 256 bytes
  Chunk* small = nullptr; // older of two small chunks of one size
  Chunk* afterSmall = nullptr;
  char* live = nullptr;

  Prepared() : storage(new char[(1 << 16) + kChunkAlign]) {
    gGlobal = &gRecord;
    // Rounds the address up to the chunk alignment; the extra kChunkAlign bytes in the allocation
    // leave room for the full 64 KiB after that shift.
    auto start = (reinterpret_cast<uintptr_t>(storage.get()) + kAlignMask) & ~kAlignMask;
    m = static_cast<RegionState*>(create_mspace_with_base(reinterpret_cast<void*>(start), 1 << 16, 0));
    // Returns a chunk of the asked size, followed by a minimal block that stays allocated. Without
    // that separator, neighbouring chunks would merge when freed below and the bins would hold
    // other sizes.
    auto take = [&](size_t chunk) {
      void* block = mspace_malloc(m, chunk - kOverhead);
      mspace_malloc(m, 0);
      return blockToChunk(block);
    };
    const size_t smallChunk = 3 * kMinChunk;
    root = take(256);
    child = take(320);
    ring = take(256);
    small = take(smallChunk);
    Chunk* newerSmall = take(smallChunk);
    Chunk* forVictim = take(7 * kMinChunk);
    live = static_cast<char*>(mspace_malloc(m, 100));
    // The separator right behind small. Once small is free, this chunk's prevFoot records small's
    // size and its kPrevInUse bit is clear; two damage cases upset exactly these.
    afterSmall = chunkAt(small, smallChunk);
    // The release order shapes the bins: root goes first and heads the tree bin, child hangs below
    // it, and ring, being of root's size, joins root's ring.
    for (Chunk* c : {root, child, ring, small, newerSmall, forVictim}) {
      mspace_free(m, chunkToBlock(c));
    }
    // Splits the chunk kept for the victim, whose rest becomes the victim.
    mspace_malloc(m, 4 * kMinChunk - kOverhead);
  }
};

struct Damage {
  const char* label;
  std::function<void(Prepared&)> apply;
};

std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) {
    text += "\n  " + p;
  }
  return text;
}

TEST(MspaceCheckTest, PreparedSpaceIsSoundAndHasEveryStructure) {
  Prepared p;
  ASSERT_NE(p.m, nullptr);
  auto problems = checkMspace(p.m);
  EXPECT_TRUE(problems.empty()) << joined(problems);
  // The damage cases rely on these structures; if one were missing, they would edit the wrong
  // words or follow null pointers.
  EXPECT_NE(p.m->victim, nullptr);
  EXPECT_EQ(p.m->treeBins[0], p.root);
  EXPECT_EQ(p.root->child[1], p.child);
  EXPECT_EQ(p.root->fd, p.ring);
  EXPECT_NE(p.m->smallMap & (size_t{1} << (chunkSize(p.small) >> kSmallBinShift)), 0u);
}

class MspaceCheckDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(MspaceCheckDamageTest, IsReported) {
  Prepared p;
  ASSERT_NE(p.m, nullptr);
  ASSERT_TRUE(checkMspace(p.m).empty());
  GetParam().apply(p);
  auto problems = checkMspace(p.m);
  EXPECT_FALSE(problems.empty()) << GetParam().label << " went unnoticed";
}

const Damage kDamages[] = {
    {"liveBlockInUseBit", [](Prepared& p) { blockToChunk(p.live)->head &= ~kInUse; }},
    {"freeChunkFoot", [](Prepared& p) { p.afterSmall->prevFoot += kChunkAlign; }},
    {"previousInUseBit", [](Prepared& p) { p.afterSmall->head |= kPrevInUse; }},
    {"smallMapExtraBit", [](Prepared& p) { p.m->smallMap |= size_t{1} << 20; }},
    {"smallMapMissingBit",
     [](Prepared& p) { p.m->smallMap &= ~(size_t{1} << (chunkSize(p.small) >> kSmallBinShift)); }},
    {"smallRingSkipsAMember", [](Prepared& p) { p.small->bk->fd = p.small->fd; }},
    {"treeMapMissingBit", [](Prepared& p) { p.m->treeMap &= ~size_t{1}; }},
    {"childParent", [](Prepared& p) { p.child->parent = p.ring; }},
    {"treeIndexWord", [](Prepared& p) { p.child->index = 5; }},
    {"wrongBranch",
     [](Prepared& p) {
       // Moves the 320-byte child to the other side while its parent link stays right, so it is
       // the branch that contradicts its size.
       p.root->child[0] = p.root->child[1];
       p.root->child[1] = nullptr;
     }},
    {"ringMemberParent", [](Prepared& p) { p.ring->parent = p.root; }},
    {"victimSize", [](Prepared& p) { p.m->victimSize += kChunkAlign; }},
    {"victimInABin",
     [](Prepared& p) {
       // The map bit is set along with the bin, so a mismatch between map and bin is not what
       // gives this case away.
       p.m->treeBins[7] = p.m->victim;
       p.m->treeMap |= size_t{1} << 7;
     }},
    {"topInABin",
     [](Prepared& p) {
       p.m->treeBins[5] = p.m->top;
       p.m->treeMap |= size_t{1} << 5;
     }},
    {"topSize", [](Prepared& p) { p.m->topSize -= kChunkAlign; }},
    {"topHead", [](Prepared& p) { p.m->top->head |= kInUse; }},
    {"closingHead",
     [](Prepared& p) {
       size_t zero = 0;
       std::memcpy(reinterpret_cast<char*>(p.m->top) + p.m->topSize + kWord, &zero, sizeof zero);
     }},
    {"chunkSize", [](Prepared& p) { blockToChunk(p.live)->head += kChunkAlign; }},
};

// The labels become part of the test names, so gtest needs them unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Damages, MspaceCheckDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
