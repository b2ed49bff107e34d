// The handle manager: handle layout, slot choice, CheckId sequence, validation, delete
// callbacks, whole-type release and record resizing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "TestSupport.h"
#include "UmHandle.h"
#include "UmLog.h"

namespace {

// The header has to stay the first member: the callbacks below get a HandleHeader pointer and the
// list walk gets a node's Record pointer, and both are cast straight to TestRecord. Kind lets a
// callback tell records apart, and the last Payload element shows whether a resize carried the
// record's end along.
struct TestRecord {
  HandleHeader Header;
  int Kind;
  int Payload[4];
};

int KeepCalls = 0;
// A non-zero result keeps the record and zero lets it go, so the first call vetoes the deletion
// and the second allows it. The count sits at file level because the callback receives nothing but
// the record.
int KeepFirstDelete(HandleHeader*) { return ++KeepCalls == 1 ? 1 : 0; }
int KeepKindOne(HandleHeader* record) { return reinterpret_cast<TestRecord*>(record)->Kind == 1; }

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = MakeTempDirectory("ulmox-handle-");
    StartTestLog(Folder);
  }
  void TearDown() override {
    // Registered types are process-wide, and registering one twice returns -1, so these four must
    // be gone before the next test. For a type the test did not register the call just returns -1,
    // which is ignored here.
    for (HandleType type : {HandleType::Graph, HandleType::Font, HandleType::Sound, HandleType::Music})
      UnregisterHandleType(type);
    SetHandleLoaderHooks(nullptr);
    RemoveTree(Folder);
  }
  // ASSERT_EQ in a helper returns from the helper only, so after a failed registration the calling
  // test still runs on.
  void Register(HandleType type, int max, HandleDeleteCallback onDelete = nullptr, const char* name = "テスト") {
    ASSERT_EQ(RegisterHandleType(type, sizeof(TestRecord), max, nullptr, onDelete, name), 0);
  }
  std::string Folder;
};

// Slot index in bits 0 to 15, check value in bits 16 to 25, type in bits 26 to 30; the sign bit
// stays clear. MakeHandle(5, 1, 0) gives 0x14010000. Nothing is masked, so an argument too large
// for its field would spill into the next one.
int MakeHandle(int type, int check, int index) { return (check << 16) | (type << 26) | index; }

}  // namespace

TEST_F(HandleTest, FirstHandlesOfAType) {
  // The CheckId counter is process-wide per type: use a type no other test touches first.
  Register(HandleType::Music, 256);
  EXPECT_EQ(CreateHandle(HandleType::Music, -1), MakeHandle(5, 1, 0));
  EXPECT_EQ(CreateHandle(HandleType::Music, -1), MakeHandle(5, 2, 1));
  // A second registration of a live type is refused instead of replacing the table.
  EXPECT_EQ(RegisterHandleType(HandleType::Music, sizeof(TestRecord), 256, nullptr, nullptr, "x"), -1);
}

TEST_F(HandleTest, ReleasedSlotIsReusedWithANewCheckId) {
  Register(HandleType::Graph, 32768);
  std::vector<int> handles;
  for (int i = 0; i < 10; ++i) handles.push_back(CreateHandle(HandleType::Graph, -1));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(handles[i] & 0xFFFF, i);
  // Slot 9 is the highest in use, so freeing it makes it the next one handed out. The old and new
  // handles then agree in type and slot and differ only in the check value, which is all that lets
  // the stale one be refused.
  ASSERT_EQ(ReleaseHandle(handles[9]), 0);
  int again = CreateHandle(HandleType::Graph, -1);
  EXPECT_EQ(again & 0xFFFF, 9);
  EXPECT_NE(again, handles[9]);
  EXPECT_EQ(LookupHandle(handles[9]), nullptr);
  EXPECT_EQ(ReleaseHandle(handles[9]), -1);
  EXPECT_NE(LookupHandle(again), nullptr);
}

TEST_F(HandleTest, SlotChoiceWhenTheLastSlotIsUsed) {
  Register(HandleType::Sound, 4);
  int h[4];
  for (int& x : h) x = CreateHandle(HandleType::Sound, -1);
  ReleaseHandle(h[0]);
  ReleaseHandle(h[1]);
  // Highest used is the last slot: the new handle goes just below the lowest used (2).
  EXPECT_EQ(CreateHandle(HandleType::Sound, -1) & 0xFFFF, 1);
  // Lowest used is now 1: next is 0.
  EXPECT_EQ(CreateHandle(HandleType::Sound, -1) & 0xFFFF, 0);
  // Full: refused, and a scan from 0 finds a hole in the middle.
  EXPECT_EQ(CreateHandle(HandleType::Sound, -1), -1);
  // Slots 0, 1 and 3 stay in use, so neither end of the used range has room and only a scan can
  // find slot 2.
  ReleaseHandle(h[2]);
  EXPECT_EQ(CreateHandle(HandleType::Sound, -1) & 0xFFFF, 2);
}

TEST_F(HandleTest, TableFullMessageNamesTheTypeAndLimit) {
  Register(HandleType::Font, 40, nullptr, "フォント");
  for (int i = 0; i < 40; ++i) ASSERT_NE(CreateHandle(HandleType::Font, -1), -1);
  EXPECT_EQ(CreateHandle(HandleType::Font, -1), -1);
  EXPECT_NE(ReadTestLog().find("フォントハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません\r\n"), std::string::npos);
  EXPECT_EQ(GetHandleCount(HandleType::Font), 40);
}

TEST_F(HandleTest, RequestedHandleIsReturnedExactly) {
  Register(HandleType::Graph, 100);
  int wanted = MakeHandle(1, 77, 42);
  EXPECT_EQ(CreateHandle(HandleType::Graph, wanted), wanted);
  // Its slot is taken now: another slot, same check value.
  int second = CreateHandle(HandleType::Graph, wanted);
  EXPECT_NE(second & 0xFFFF, 42);
  // The requested check value is kept because the different slot already makes the handle
  // distinct.
  EXPECT_EQ((second >> 16) & 0x3FF, 77);
}

TEST_F(HandleTest, InvalidValuesAreRejectedEverywhere) {
  Register(HandleType::Graph, 16);
  int valid = CreateHandle(HandleType::Graph, -1);
  // The mask 0x03FFFFFF keeps the slot and check value and clears the type bits, so the entries
  // built with it differ from the valid handle only in type (and 0 is tried as a type too). The
  // last entry names slot 65535 in a table of 16, which must be caught before the table is
  // indexed.
  std::vector<int> bad = {-1, 0, 1, -valid, INT32_MIN, valid | static_cast<int>(0x80000000u),
                          valid + 1,                     // empty slot
                          valid ^ (1 << 16),             // wrong check value
                          (valid & 0x03FFFFFF) | (9 << 26), (valid & 0x03FFFFFF) | (11 << 26),
                          (valid & 0x03FFFFFF) | (19 << 26), (valid & 0x03FFFFFF) | (31 << 26),
                          (valid & 0x03FFFFFF) | (0 << 26), MakeHandle(1, 1, 0xFFFF)};
  for (int h : bad) {
    EXPECT_EQ(LookupHandle(h), nullptr) << std::hex << h;
    EXPECT_EQ(ReleaseHandle(h), -1);
    EXPECT_EQ(IsHandleLoading(h), -1);
    EXPECT_EQ(GetHandleLoadResult(h), -1);
    EXPECT_EQ(BeginHandleLoad(h, 1), -1);
    EXPECT_EQ(EndHandleLoad(h), -1);
    EXPECT_EQ(SetHandleDeleteNotify(h, nullptr), -1);
    EXPECT_EQ(ResizeHandleRecord(h, 200), -1);
  }
  // A valid handle of another type is not a Font.
  EXPECT_EQ(LookupHandleOfType(valid, HandleType::Font), nullptr);
  EXPECT_NE(LookupHandleOfType(valid, HandleType::Graph), nullptr);
}

TEST_F(HandleTest, RandomValuesNeverCrash) {
  Register(HandleType::Graph, 32768);
  Register(HandleType::Font, 40);
  std::vector<int> live;
  for (int i = 0; i < 100; ++i) live.push_back(CreateHandle(HandleType::Graph, -1));
  std::mt19937 random(12345);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    int value = static_cast<int>(random());
    // Clears bits 26 to 30 and puts in type 1. The sign bit stays random, so about half of these
    // values are still negative.
    if (i % 4 == 0) value = (value & ~0x7C000000) | (1 << 26);  // many with a live type
    if (LookupHandle(value) != nullptr) ++accepted;
    IsHandleLoading(value);
    LookupReadyHandle(value, HandleType::Font);
  }
  // Chance hits are possible but rare: of 50,000 values forced to this type, about 25,000 are
  // non-negative, about 38 of those name one of the 100 live slots, and one in 1024 of these would
  // also match the check value. The fixed seed makes the outcome repeatable.
  EXPECT_LT(accepted, 10);
  for (int h : live) EXPECT_EQ(ReleaseHandle(h), 0);
}

TEST_F(HandleTest, DeleteCallbackCanKeepTheRecord) {
  // The counter outlives the test, so a repeated run in the same process needs it back at 0.
  KeepCalls = 0;
  Register(HandleType::Sound, 16, KeepFirstDelete);
  int h = CreateHandle(HandleType::Sound, -1);
  int notify = 0;
  SetHandleDeleteNotify(h, &notify);
  // The release reports 0 although the callback keeps the record, and the notify variable is
  // already set to -1 by this first release. Only the lookup tells that the handle is still valid.
  EXPECT_EQ(ReleaseHandle(h), 0);
  EXPECT_EQ(notify, -1);
  EXPECT_NE(LookupHandle(h), nullptr);
  EXPECT_EQ(ReleaseHandle(h), 0);
  EXPECT_EQ(LookupHandle(h), nullptr);
}

TEST_F(HandleTest, ReleasingEverythingResetsTheBounds) {
  Register(HandleType::Graph, 64);
  std::vector<int> handles;
  for (int i = 0; i < 20; ++i) {
    handles.push_back(CreateHandle(HandleType::Graph, -1));
    LookupRecord<TestRecord>(handles.back(), HandleType::Graph)->Kind = i % 2;
  }
  EXPECT_EQ(ReleaseHandlesOfType(HandleType::Graph, KeepKindOne), 0);
  EXPECT_EQ(GetHandleCount(HandleType::Graph), 10);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(LookupHandle(handles[i]) != nullptr, i % 2 == 1);
  // The list of live records holds exactly the kept ones.
  int listed = 0;
  // The list has a sentinel at both ends. The walk starts after the head and stops at the node
  // without a Next, which is the tail, so neither sentinel is cast to a record.
  for (HandleListNode* node = GetHandleListHead(HandleType::Graph)->Next; node->Next != nullptr; node = node->Next) {
    EXPECT_EQ(reinterpret_cast<TestRecord*>(node->Record)->Kind, 1);
    ++listed;
  }
  EXPECT_EQ(listed, 10);
  EXPECT_EQ(ReleaseHandlesOfType(HandleType::Graph, nullptr), 0);
  EXPECT_EQ(GetHandleCount(HandleType::Graph), 0);
  // Bounds back at 0: the next handle takes slot 0.
  EXPECT_EQ(CreateHandle(HandleType::Graph, -1) & 0xFFFF, 0);
  EXPECT_EQ(ReleaseHandlesOfType(HandleType::Shader, nullptr), -1);
}

TEST_F(HandleTest, CheckIdCounterSurvivesReregistering) {
  Register(HandleType::Font, 40);
  int before = CreateHandle(HandleType::Font, -1);
  ASSERT_EQ(UnregisterHandleType(HandleType::Font), 0);
  EXPECT_EQ(LookupHandle(before), nullptr);
  EXPECT_EQ(UnregisterHandleType(HandleType::Font), -1);
  Register(HandleType::Font, 40);
  int after = CreateHandle(HandleType::Font, -1);
  // Both handles sit in slot 0 of their table. If registering reset the counter, the new handle
  // would equal the old one and a stale copy would become valid again.
  EXPECT_EQ(((after >> 16) & 0x3FF), ((before >> 16) & 0x3FF) + 1);
  EXPECT_EQ(LookupHandle(before), nullptr);
}

TEST_F(HandleTest, CheckIdWrapsFrom1022To0) {
  Register(HandleType::Sound, 4);
  int last = 0;
  // The check value runs through 1023 values, 0 to 1022, so 1100 rounds reach 1022 from wherever
  // earlier tests left the counter. Releasing inside the loop keeps the table of 4 from filling
  // up.
  for (int i = 0; i < 1100 && last != 1022; ++i) {
    int h = CreateHandle(HandleType::Sound, -1);
    last = (h >> 16) & 0x3FF;
    ReleaseHandle(h);
  }
  ASSERT_EQ(last, 1022);
  int h = CreateHandle(HandleType::Sound, -1);
  EXPECT_EQ((h >> 16) & 0x3FF, 0);
  EXPECT_NE(LookupHandle(h), nullptr);
}

TEST_F(HandleTest, ResizeMovesTheRecordAndKeepsTheList) {
  Register(HandleType::Graph, 16);
  int a = CreateHandle(HandleType::Graph, -1);
  int b = CreateHandle(HandleType::Graph, -1);
  int c = CreateHandle(HandleType::Graph, -1);
  LookupRecord<TestRecord>(b, HandleType::Graph)->Payload[3] = 99;
  // The record in the middle is resized so that both of its neighbours are real records. Its list
  // node lies inside the record, so when the record moves, the neighbours' pointers must be
  // changed to the new address.
  ASSERT_EQ(ResizeHandleRecord(b, 100000), 0);
  TestRecord* moved = LookupRecord<TestRecord>(b, HandleType::Graph);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Payload[3], 99);
  EXPECT_EQ(moved->Header.ListNode.Record, moved);
  EXPECT_EQ(moved->Header.ListNode.Prev->Next, &moved->Header.ListNode);
  EXPECT_EQ(moved->Header.ListNode.Next->Prev, &moved->Header.ListNode);
  EXPECT_EQ(ResizeHandleRecord(b, sizeof(TestRecord)), 0);
  EXPECT_EQ(ReleaseHandle(a), 0);
  EXPECT_EQ(ReleaseHandle(b), 0);
  EXPECT_EQ(ReleaseHandle(c), 0);
}

TEST_F(HandleTest, PendingLoadsAndTheLoaderHooks) {
  // The hooks are lambdas without captures, so whatever they share with the test body has to be
  // static.
  static int cancelled = -1;
  static int processed = 0;
  static int pendingHandle = 0;
  HandleLoaderHooks hooks{[](int request, int failIfRunning) {
                            cancelled = request;
                            return -2;  // running right now
                          },
                          [] {
                            // The worker finishes while the main thread waits.
                            ++processed;
                            EndHandleLoad(pendingHandle);
                            return 0;
                          }};
  SetHandleLoaderHooks(&hooks);
  Register(HandleType::Graph, 16);
  int h = CreateHandle(HandleType::Graph, -1);
  pendingHandle = h;
  EXPECT_EQ(BeginHandleLoad(h, 7), 0);
  EXPECT_EQ(IsHandleLoading(h), 1);
  EXPECT_EQ(LookupReadyHandle(h, HandleType::Graph), nullptr);
  EXPECT_NE(LookupHandleOfType(h, HandleType::Graph), nullptr);
  // The outcome a loader leaves is the handle's own and readable while the load is still
  // pending: a fresh record starts at 0, another handle keeps its own, and a handle that is
  // no longer valid answers -1.
  int other = CreateHandle(HandleType::Graph, -1);
  EXPECT_EQ(GetHandleLoadResult(h), 0);
  EXPECT_EQ(SetHandleLoadResult(h, 123), 0);
  EXPECT_EQ(SetHandleLoadResult(other, 77), 0);
  EXPECT_EQ(GetHandleLoadResult(h), 123);
  EXPECT_EQ(GetHandleLoadResult(other), 77);
  EXPECT_EQ(ReleaseHandle(other), 0);
  EXPECT_EQ(GetHandleLoadResult(other), -1);
  EXPECT_EQ(SetHandleLoadResult(other, 5), -1);
  EXPECT_EQ(GetHandleLoadResult(h), 123);
  // Releasing a handle with a pending load first asks to cancel request 7. The answer -2 means it
  // is running, so the release has to wait, calling the second hook, whose EndHandleLoad clears
  // the pending state and lets the release finish.
  EXPECT_EQ(ReleaseHandle(h), 0);
  EXPECT_EQ(cancelled, 7);
  EXPECT_GE(processed, 1);
  EXPECT_EQ(LookupHandle(h), nullptr);
  EXPECT_EQ(GetHandleLoadResult(h), -1);
}

TEST(HandleLists, InsertRemoveRelink) {
  HandleListNode head, tail, a, b;
  InitHandleList(&head, &tail);
  EXPECT_EQ(head.Next, &tail);
  EXPECT_EQ(head.Handle, -1);
  AddToHandleList(&head, &a, 1, &a);
  AddToHandleList(&a, &b, 2, &b);
  EXPECT_EQ(head.Next, &a);
  EXPECT_EQ(a.Next, &b);
  EXPECT_EQ(tail.Prev, &b);
  RemoveFromHandleList(&a);
  EXPECT_EQ(head.Next, &b);
  EXPECT_EQ(b.Prev, &head);
  // The copy carries b's links, but the neighbours still point at b until the relink turns them to
  // the copy. This is the repair a moved record needs.
  HandleListNode moved = b;
  RelinkHandleListNode(&moved, &moved);
  EXPECT_EQ(head.Next, &moved);
  EXPECT_EQ(tail.Prev, &moved);
}
