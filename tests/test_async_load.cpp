// The asynchronous loader: parameter packing, the worker pool, cancelling, main-thread work,
// File handles read in the background, and handles of every kind released while their
// load runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "MidiWrite.h"
#include "TestSupport.h"
#include "UmASyncLoad.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"
#include "Ulmox.h"
#include "Wait.h"

namespace {

// ---------------------------------------------------------------- Packing

void PackAll(LoadRequestWriter* writer) {
  PackInt(writer, -7);
  PackInt64(writer, 0x123456789ABCDEF0LL);
  PackByte(writer, 0xAB);
  PackFloat(writer, 2.5f);
  // The writer packs its own address, so the counting pass and the real pass store different
  // values of the same size; the unpacking test expects the second writer's address back.
  PackPointer(writer, writer);
  PackBlock(writer, "blk", 3);
  PackText(writer, "text");
  // A null text still takes its two length bytes, which keeps it in its place in the order, and it
  // unpacks as null.
  PackText(writer, nullptr);
}

void NoWork(LoadRequest*) {}

TEST(AsyncLoadPacking, ParametersComeBackInOrder) {
  // With no request behind it, the writer just adds up sizes. This first pass tells
  // CreateLoadRequest how many parameter bytes to provide.
  LoadRequestWriter counter = {nullptr, 0, 0};
  PackAll(&counter);
  // 4 + 8 + 1 + 4 + pointer + (2 + 3) + (2 + 5) + 2
  EXPECT_EQ(counter.Size, 31 + static_cast<int>(sizeof(void*)));
  LoadRequest* request = CreateLoadRequest(counter.Size, NoWork);
  ASSERT_NE(request, nullptr);
  LoadRequestWriter writer = {request, 0, 0};
  PackAll(&writer);
  EXPECT_EQ(writer.Failed, 0);
  EXPECT_EQ(writer.Size, counter.Size);
  // The lengths are written as the format has them: the block's n + 2, the text's length + 3.
  EXPECT_EQ(request->Parameters()[17 + sizeof(void*)], 5);
  // The fixed-size values before the pointer take 4 + 8 + 1 + 4 = 17 bytes, and the block takes 5
  // more after it. With 8-byte pointers the two lengths therefore stand at bytes 25 and 30.
  EXPECT_EQ(request->Parameters()[22 + sizeof(void*)], 7);

  // The packed bytes carry neither names nor types, so the reads have to follow the order of
  // PackAll exactly.
  EXPECT_EQ(UnpackInt(request), -7);
  EXPECT_EQ(UnpackInt64(request), 0x123456789ABCDEF0LL);
  EXPECT_EQ(UnpackByte(request), 0xAB);
  EXPECT_EQ(UnpackFloat(request), 2.5f);
  EXPECT_EQ(UnpackPointer(request), &writer);
  int size = 0;
  const void* block = UnpackBlock(request, &size);
  ASSERT_EQ(size, 3);
  EXPECT_EQ(memcmp(block, "blk", 3), 0);
  EXPECT_STREQ(UnpackText(request), "text");
  EXPECT_EQ(UnpackText(request), nullptr);
  // Past the packed bytes: zeros and nulls, never reads outside.
  EXPECT_EQ(UnpackInt(request), 0);
  EXPECT_EQ(UnpackText(request), nullptr);
  EXPECT_EQ(UnpackBlock(request, &size), nullptr);
  // This request was never queued, so it still belongs to the test, which has to free it.
  UM_FREE(request);
}

TEST(AsyncLoadPacking, OverlongBlocksAndShortRequestsFail) {
  std::vector<char> big(70000, 'x');
  LoadRequestWriter counter = {nullptr, 0, 0};
  // A length has two bytes, at most 65535, and counts itself as well, so 70000 bytes cannot be
  // described. The counting pass already reports this, before any request exists.
  PackBlock(&counter, big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(counter.Failed, 1);
  // Room for four bytes, against the eight that PackInt64 needs.
  LoadRequest* request = CreateLoadRequest(4, NoWork);
  ASSERT_NE(request, nullptr);
  LoadRequestWriter writer = {request, 0, 0};
  PackInt64(&writer, 1);  // more than was counted
  EXPECT_EQ(writer.Failed, 1);
  UM_FREE(request);
}

// ---------------------------------------------------------------- The pool

class AsyncLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineCharset(EngineCharset_ShiftJis);
    LoadSystemLibraries();
    dir_ = MakeTempDirectory("ulmox_async_");
    SetLogFolder(dir_.c_str());
    StartLog();
    InitializeFileAccess();
    // Taken after the log and file access have started but before the loader does, so the
    // comparison in TearDown covers what the loader and the test body allocate.
    allocationsAtStart_ = GetTrackedAllocCount();
    ASSERT_EQ(StartAsyncLoad(), 0);
  }
  void TearDown() override {
    WaitForAllAsyncLoads();
    // A test that stops the pool has to start it again before it ends, so that there is a running
    // loader to stop here. The allocation count is compared after the stop, when the loader has
    // given its memory back.
    EXPECT_EQ(StopAsyncLoad(), 0);
    EXPECT_EQ(GetTrackedAllocCount(), allocationsAtStart_);
    // The setting would otherwise carry over into the next test.
    SetUseAsyncLoad(0);
    TerminateFileAccess();
    RemoveTree(dir_);
  }
  std::string dir_;
  int allocationsAtStart_ = 0;
};

std::atomic<int> runCount{0};
void CountingWork(LoadRequest*) { runCount.fetch_add(1); }

TEST_F(AsyncLoadTest, QueuedRequestsAllRunAndDrain) {
  runCount = 0;
  for (int i = 0; i < 200; ++i) {
    LoadRequest* request = CreateLoadRequest(0, CountingWork);
    ASSERT_NE(request, nullptr);
    ASSERT_GE(QueueLoadRequest(request), 0);
  }
  EXPECT_EQ(WaitForAllAsyncLoads(), 0);
  EXPECT_EQ(runCount.load(), 200);
  EXPECT_EQ(GetAsyncRequestCount(), 0);
}

// One processor would give a limit of 0, so the limit is held at 1 or more: 1 gives 1, 2 gives 1
// and 4 gives 3.
TEST_F(AsyncLoadTest, ActiveLimitIsProcessorsLessOne) {
  StopAsyncLoad();
  const struct {
    int processors;
    int limit;
  } cases[] = {{1, 1}, {2, 1}, {4, 3}};
  for (const auto& c : cases) {
    ASSERT_EQ(StartAsyncLoadThreads(c.processors), 0);
    EXPECT_EQ(GetAsyncActiveLimit(), c.limit);
    StopAsyncLoadThreads();
  }
  ASSERT_EQ(StartAsyncLoad(), 0);
}

// A request that holds its worker until released (or, should a test end without releasing
// it, until the wait gives up, so that the pool can still stop).
std::atomic<int> gateOpen{0};
std::atomic<int> gateEntered{0};
std::vector<int> order;
void GateWork(LoadRequest*) {
  gateEntered = 1;
  WaitFor([] { return gateOpen.load() != 0; });
}
// Closes the gate for a test and opens it again however the test ends.
struct Gate {
  Gate() {
    gateOpen = 0;
    gateEntered = 0;
  }
  ~Gate() { gateOpen = 1; }
};
bool GateEntered() { return WaitFor([] { return gateEntered.load() != 0; }); }
bool QueueDrained() { return WaitFor([] { return GetAsyncRequestCount() == 0; }); }
void OrderWork(LoadRequest* request) { order.push_back(UnpackInt(request)); }

LoadRequest* MakeOrderRequest(int tag) {
  // The single int takes four bytes, so no counting pass is needed.
  LoadRequest* request = CreateLoadRequest(4, OrderWork);
  LoadRequestWriter writer = {request, 0, 0};
  PackInt(&writer, tag);
  return request;
}

TEST_F(AsyncLoadTest, CancelAnswersMissingRunningAndRemoved) {
  // One worker runs at a time here, so a second request stays queued behind the gate.
  StopAsyncLoad();
  ASSERT_EQ(StartAsyncLoadThreads(2), 0);
  HandleLoaderHooks none = {};
  SetHandleLoaderHooks(&none);
  Gate closed;
  int gate = QueueLoadRequest(CreateLoadRequest(0, GateWork));
  ASSERT_TRUE(GateEntered()) << "the gate request never ran";
  int waiting = QueueLoadRequest(MakeOrderRequest(1));
  EXPECT_EQ(GetAsyncRequestCount(), 2);
  EXPECT_EQ(CancelAsyncRequest(gate, 1), -2);
  EXPECT_EQ(CancelAsyncRequest(waiting, 1), 0);
  EXPECT_EQ(CancelAsyncRequest(waiting, 1), -1);
  EXPECT_EQ(CancelAsyncRequest(-1, 0), -1);
  EXPECT_EQ(CancelAsyncRequest(MaxLoadRequests, 0), -1);
  EXPECT_EQ(GetAsyncRequestCount(), 1);
  gateOpen = 1;
  ASSERT_TRUE(QueueDrained()) << "the queued work never finished";
  StopAsyncLoadThreads();
  ASSERT_EQ(StartAsyncLoad(), 0);
}

TEST_F(AsyncLoadTest, OnEqualQueueTimesTheHigherSlotRunsFirst) {
  StopAsyncLoad();
  ASSERT_EQ(StartAsyncLoadThreads(2), 0);
  Gate closed;
  order.clear();
  QueueLoadRequest(CreateLoadRequest(0, GateWork));
  ASSERT_TRUE(GateEntered()) << "the gate request never ran";
  LoadRequest* first = MakeOrderRequest(1);
  LoadRequest* second = MakeOrderRequest(2);
  LoadRequest* older = MakeOrderRequest(3);
  QueueLoadRequest(first);
  QueueLoadRequest(second);
  QueueLoadRequest(older);
  // Same millisecond for the first two; the third waited longer than both.
  first->QueueTime = second->QueueTime = 1000;
  older->QueueTime = 999;
  gateOpen = 1;
  ASSERT_TRUE(QueueDrained()) << "the queued work never finished";
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  StopAsyncLoadThreads();
  ASSERT_EQ(StartAsyncLoad(), 0);
}

// ---------------------------------------------------------------- Main-thread work

uint32_t mainThreadSeen = 0;
int OnMain(MainThreadRequest* request) {
  mainThreadSeen = GetCurrentEngineThreadId();
  return *static_cast<int*>(request->Arguments[0]) * 2;
}
std::atomic<int> mainResult{0};
void WorkNeedingTheMainThread(LoadRequest*) {
  int value = 21;
  MainThreadRequest request = {};
  request.Function = OnMain;
  // A pointer to the worker's stack works because RunOnMainThread does not return until OnMain has
  // run and its result, 21 * 2 = 42, is back.
  request.Arguments[0] = &value;
  mainResult = RunOnMainThread(&request);
}

TEST_F(AsyncLoadTest, WorkersHandMainThreadWorkToTheMainThread) {
  mainResult = 0;
  for (int i = 0; i < 5; ++i) QueueLoadRequest(CreateLoadRequest(0, WorkNeedingTheMainThread));
  // The wait has to serve the main-thread requests itself. The five workers stay parked until this
  // thread runs OnMain for them, so a wait that merely slept would not end.
  EXPECT_EQ(WaitForAllAsyncLoads(), 0);
  EXPECT_EQ(mainResult.load(), 42);
  EXPECT_EQ(mainThreadSeen, GetCurrentEngineThreadId());
}

std::atomic<int> mainCalls{0};
// fetch_add gives the count from before the call, which is 0 or more here, so the answer is 1.
int CountOnMain(MainThreadRequest*) { return mainCalls.fetch_add(1) >= 0 ? 1 : 0; }
void ManyMainThreadRequests(LoadRequest*) {
  for (int i = 0; i < 3; ++i) {
    MainThreadRequest request = {};
    request.Function = CountOnMain;
    if (RunOnMainThread(&request) != 1) std::abort();
  }
}

TEST_F(AsyncLoadTest, ManyWorkersParkedForTheMainThreadAllFinish) {
  // Several workers at once, each handing work to the main thread more than once.
  StopAsyncLoad();
  // Eight processors allow seven active requests. The 100 requests with three hand-overs each make
  // the 300 calls expected below.
  ASSERT_EQ(StartAsyncLoadThreads(8), 0);
  mainCalls = 0;
  for (int i = 0; i < 100; ++i) QueueLoadRequest(CreateLoadRequest(0, ManyMainThreadRequests));
  EXPECT_EQ(WaitForAllAsyncLoads(), 0);
  EXPECT_EQ(mainCalls.load(), 300);
  StopAsyncLoadThreads();
  ASSERT_EQ(StartAsyncLoad(), 0);
}

// Stopping the pool while workers hold requests that need the main thread: the stop
// serves them, lets each end its request and only then joins the workers; the requests
// no worker took are dropped with the pool.
std::atomic<int> stepsBegun{0};
std::atomic<int> stepsEnded{0};
void StepOnMainThread(LoadRequest*) {
  stepsBegun.fetch_add(1);
  MainThreadRequest request = {};
  request.Function = CountOnMain;
  if (RunOnMainThread(&request) != 1) std::abort();
  stepsEnded.fetch_add(1);
}

TEST_F(AsyncLoadTest, StoppingServesTheWorkersThatHoldRequests) {
  StopAsyncLoad();
  ASSERT_EQ(StartAsyncLoadThreads(4), 0);
  stepsBegun = 0;
  stepsEnded = 0;
  for (int i = 0; i < 3; ++i) QueueLoadRequest(CreateLoadRequest(0, StepOnMainThread));
  // Each parks for the main thread and wakes another worker for the next.
  for (int i = 0; i < 5000 && stepsBegun.load() < 3; ++i) SleepMs(1);
  ASSERT_EQ(3, stepsBegun.load()) << "the workers did not take the requests";
  for (int i = 0; i < 40; ++i) QueueLoadRequest(CreateLoadRequest(0, NoWork));
  EXPECT_EQ(0, StopAsyncLoadThreads());
  EXPECT_EQ(3, stepsEnded.load());
  EXPECT_EQ(0, IsAsyncLoadStarted());
  EXPECT_EQ(0, StopAsyncLoad());  // drops what nobody ran
  EXPECT_EQ(0, GetAsyncRequestCount());
  ASSERT_EQ(StartAsyncLoad(), 0);
}

// A load that needs the main thread before it can end, on a handle of its own type.
std::atomic<int> loadStarted{0};
int MainStep(MainThreadRequest*) { return 7; }
void LoadNeedingTheMainThread(LoadRequest* request) {
  int handle = UnpackInt(request);
  loadStarted = 1;
  MainThreadRequest step = {};
  step.Function = MainStep;
  // The result is stored before the load is marked as ended, because a thread waiting for that end
  // may release the handle at once.
  SetHandleLoadResult(handle, RunOnMainThread(&step));
  EndHandleLoad(handle);
}

TEST_F(AsyncLoadTest, ReleasingAHandleWhoseLoadRunsWaitsForItWhileServingTheMainThread) {
  ASSERT_EQ(RegisterHandleType(HandleType::Mask, sizeof(HandleHeader), 16, nullptr, nullptr, "test"), 0);
  int handle = CreateHandle(HandleType::Mask, -1);
  LoadRequest* request = CreateLoadRequest(4, LoadNeedingTheMainThread);
  LoadRequestWriter writer = {request, 0, 0};
  PackInt(&writer, handle);
  loadStarted = 0;
  BeginHandleLoad(handle, -1);
  int slot = QueueLoadRequest(request);
  LookupHandle(handle)->LastRequest = slot;
  ASSERT_TRUE(WaitFor([] { return loadStarted.load() != 0; })) << "the load never started";
  EXPECT_EQ(IsHandleLoading(handle), 1);
  // The load is parked for the main thread: the release must serve it to get past the wait.
  EXPECT_EQ(ReleaseHandle(handle), 0);
  EXPECT_EQ(LookupHandle(handle), nullptr);
  EXPECT_EQ(WaitForAllAsyncLoads(), 0);
  UnregisterHandleType(HandleType::Mask);
}

TEST_F(AsyncLoadTest, OnlyTheMainThreadProcessesMainThreadWork) {
  std::atomic<int> result{0};
  EngineThread other;
  struct Args {
    std::atomic<int>* result;
  } args = {&result};
  CreateEngineThread(
      &other, [](EngineThread*, void* a) { static_cast<Args*>(a)->result->store(ProcessAsyncMainThreadRequests()); }, &args);
  ResumeEngineThread(&other);
  // Reading the result below relies on this call not returning before the thread's function has
  // finished, and args and result are locals that the thread uses.
  CloseEngineThread(&other);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(ProcessAsyncMainThreadRequests(), 0);
}

TEST(AsyncLoadDeathTest, MainThreadWorkFromTheMainThreadEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts the test afresh, so its log goes to a folder both can name.
  const std::string folder = "/tmp/ulmox_async_death_log";
  // A log left by an earlier run could hold the expected message and hide that this run wrote
  // none.
  RemoveTree(folder);
  EXPECT_EXIT(
      {
        mkdir(folder.c_str(), 0700);
        SetEngineCharset(EngineCharset_ShiftJis);
        LoadSystemLibraries();
        SetLogFolder(folder.c_str());
        StartLog();
        StartAsyncLoad();
        MainThreadRequest request = {};
        request.Function = OnMain;
        RunOnMainThread(&request);
      },
      ::testing::ExitedWithCode(255), "");
  // The message says that main-thread work was requested from a thread other than the asynchronous
  // loading threads.
  EXPECT_NE(ReadWholeFile(folder + "/Log.txt").find("非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました"),
            std::string::npos);
  RemoveTree(folder);
}

// ---------------------------------------------------------------- File handles in the background

class AsyncFileTest : public AsyncLoadTest {
 protected:
  void SetUp() override {
    AsyncLoadTest::SetUp();
    ASSERT_EQ(StartFileHandles(), 0);
  }
  void TearDown() override {
    WaitForAllAsyncLoads();
    EndFileHandles();
    AsyncLoadTest::TearDown();
  }
  // Until the handle's queued work is done, serving the main-thread work it may hand over.
  bool WaitIdle(int handle) {
    return WaitFor([&] { return IsFileHandleIdle(handle) != 0; }, DefaultWaitLimitMs,
                   [] { ProcessAsyncMainThreadRequests(); });
  }
};

TEST_F(AsyncFileTest, AFileHandleIsOpenedSeekedAndReadInTheBackground) {
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  WriteWholeFile(dir_ + "/data.bin", content);
  SetUseAsyncLoad(1);
  // One worker runs at a time, so that a gate in front of the read keeps it pending.
  StopAsyncLoad();
  ASSERT_EQ(StartAsyncLoadThreads(2), 0);
  int handle = OpenFileHandle((dir_ + "/data.bin").c_str());
  ASSERT_NE(handle, -1);
  ASSERT_TRUE(WaitIdle(handle)) << "the open never finished";
  EXPECT_EQ(GetHandleLoadResult(handle), 0);
  EXPECT_EQ(SeekFileHandle(handle, 1000, 0), 0);
  ASSERT_TRUE(WaitIdle(handle)) << "the seek never finished";
  std::vector<char> buffer(50000);
  {
    Gate closed;
    QueueLoadRequest(CreateLoadRequest(0, GateWork));
    ASSERT_TRUE(GateEntered()) << "the gate request never ran";
    EXPECT_EQ(ReadFileHandle(buffer.data(), 50000, handle), 0);  // queued
    // While the read is pending the handle is busy.
    EXPECT_EQ(IsFileHandleIdle(handle), 0);
    EXPECT_EQ(TellFileHandle(handle), -1);
    EXPECT_EQ(IsHandleLoading(handle), 1);
  }
  ASSERT_TRUE(WaitIdle(handle)) << "the read never finished";
  EXPECT_EQ(GetHandleLoadResult(handle), 50000);
  EXPECT_EQ(memcmp(buffer.data(), content.data() + 1000, 50000), 0);
  EXPECT_EQ(TellFileHandle(handle), 51000);
  EXPECT_EQ(CloseFileHandle(handle), 0);
  ASSERT_TRUE(QueueDrained());
  StopAsyncLoadThreads();
  ASSERT_EQ(StartAsyncLoad(), 0);
}

TEST_F(AsyncFileTest, AFailedBackgroundOpenReleasesTheHandle) {
  SetUseAsyncLoad(1);
  int handle = OpenFileHandle((dir_ + "/missing.bin").c_str());
  // The open has merely been queued, so a handle comes back even for a missing file; the failure
  // is found later on a worker.
  ASSERT_NE(handle, -1);
  WaitForAllAsyncLoads();
  EXPECT_EQ(IsFileHandleIdle(handle), -1);
  EXPECT_EQ(GetHandleCount(HandleType::File), 0);
}

TEST_F(AsyncFileTest, WithTheSettingOffNothingIsQueued) {
  WriteWholeFile(dir_ + "/sync.bin", "sync");
  SetUseAsyncLoad(2);
  EXPECT_EQ(1, IsAsyncLoadOn());
  SetUseAsyncLoad(0);
  EXPECT_EQ(0, IsAsyncLoadOn());
  int handle = OpenFileHandle((dir_ + "/sync.bin").c_str());
  ASSERT_NE(handle, -1);
  EXPECT_EQ(GetAsyncRequestCount(), 0);
  EXPECT_EQ(IsFileHandleIdle(handle), 1);
  char buffer[4];
  EXPECT_EQ(ReadFileHandle(buffer, 4, handle), 4);
  EXPECT_EQ(GetAsyncRequestCount(), 0);
  CloseFileHandle(handle);
}

TEST_F(AsyncFileTest, ReleasingAHandleCancelsItsQueuedWork) {
  // One worker, held by a gate, so the open stays queued.
  StopAsyncLoad();
  ASSERT_EQ(StartAsyncLoadThreads(2), 0);
  HandleLoaderHooks hooks = {CancelAsyncRequest, ProcessAsyncMainThreadRequests};
  SetHandleLoaderHooks(&hooks);
  WriteWholeFile(dir_ + "/queued.bin", "q");
  Gate closed;
  QueueLoadRequest(CreateLoadRequest(0, GateWork));
  ASSERT_TRUE(GateEntered()) << "the gate request never ran";
  SetUseAsyncLoad(1);
  int handle = OpenFileHandle((dir_ + "/queued.bin").c_str());
  ASSERT_NE(handle, -1);
  EXPECT_EQ(IsFileHandleIdle(handle), 0);
  EXPECT_EQ(GetAsyncRequestCount(), 2);
  EXPECT_EQ(CloseFileHandle(handle), 0);
  EXPECT_EQ(GetAsyncRequestCount(), 1);
  EXPECT_EQ(GetOpenDataFileCount(), 0);
  gateOpen = 1;
  ASSERT_TRUE(QueueDrained()) << "the queued work never finished";
  StopAsyncLoadThreads();
  SetHandleLoaderHooks(nullptr);
  ASSERT_EQ(StartAsyncLoad(), 0);
}

// ---------------------------------------------------------------- Handles released while they load

// A running engine (silent sound output, the sound worker on its own thread) that loads in
// the background.
class BackgroundReleaseTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetUseSilentSoundOutput(1);
    Start();
    SetUseAsyncLoad(1);
  }
  void TearDown() override {
    SetUseAsyncLoad(0);
    EngineTest::TearDown();
    SetUseSilentSoundOutput(0);
  }
};

std::string ShortWave(double seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * 8000) + 1);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 16) * 1000);
  return Wave16(samples, 1, 8000);
}

// A 4 x 2 picture as a 24-bit BMP.
std::string SmallBmp() {
  std::string pixels(4 * 3 * 2, '\x80');
  std::string bmp = "BM";
  AppendLe32(bmp, static_cast<uint32_t>(54 + pixels.size()));
  AppendLe32(bmp, 0);
  AppendLe32(bmp, 54);
  AppendLe32(bmp, 40);
  AppendLe32(bmp, 4);
  AppendLe32(bmp, 2);
  AppendLe16(bmp, 1);
  AppendLe16(bmp, 24);
  for (int i = 0; i < 6; ++i) AppendLe32(bmp, 0);
  return bmp + pixels;
}

struct BackgroundKind {
  const char* Name;
  HandleType Type;
  std::string Good;  // what loads; a missing file fails
  int (*Load)(const char* path);
  int (*Delete)(int handle);
};

// Load, then delete at once, over and over, with files that load and files that fail: the
// delete meets the load queued, running, or failing and releasing the handle itself. Every
// delete of a handle still there answers 0, nothing is read after it is freed, and no
// handle is left behind.
TEST_F(BackgroundReleaseTest, DeletingRightAfterALoadLeavesNothingBehind) {
  const BackgroundKind kinds[] = {
      {"file", HandleType::File, "data", [](const char* p) { return OpenFileHandle(p, 1); }, CloseFileHandle},
      {"soft sound", HandleType::SoftwareSound, ShortWave(0.01), LoadSoftSound, DeleteSoftSound},
      {"sound", HandleType::Sound, ShortWave(0.01), [](const char* p) { return LoadSoundFromFile(p, 1, -1); },
       DeleteSound},
      {"music", HandleType::Music, midiwrite::OneNote(60, 0.1), LoadMusicMem, DeleteMusic},
      {"graph", HandleType::Graph, SmallBmp(), [](const char* p) { return LoadGraphFromFile(p, 0); }, ReleaseGraph},
  };
  const int rounds = 600;
  std::string good = Folder + "/good", bad = Folder + "/missing";
  for (const BackgroundKind& kind : kinds) {
    WriteWholeFile(good, kind.Good);
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    int before = GetHandleCount(kind.Type);
    for (int i = 0; i < rounds; ++i) {
      bool loads = i % 2 == 0;
      int handle = kind.Load((loads ? good : bad).c_str());
      ASSERT_NE(-1, handle) << kind.Name << " round " << i;
      int deleted = kind.Delete(handle);
      // A failing load may have released its handle before the delete came.
      if (loads) {
        ASSERT_EQ(0, deleted) << kind.Name << " round " << i;
      }
      EXPECT_EQ(-1, IsHandleLoading(handle)) << kind.Name << " round " << i;
    }
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    EXPECT_EQ(before, GetHandleCount(kind.Type)) << kind.Name;
    // The table still has room: a load after all that works.
    int last = kind.Load(good.c_str());
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    EXPECT_EQ(0, IsHandleLoading(last)) << kind.Name;
    EXPECT_EQ(0, kind.Delete(last)) << kind.Name;
  }
}

// Delete-all while loads of the type are still queued or running: every handle goes, the
// loads that were under way end without touching a freed record, and the table is as
// before (fonts keep the default font that delete-all makes again).
TEST_F(BackgroundReleaseTest, DeleteAllWithLoadsPendingLeavesNothingBehind) {
  struct DeleteAllKind {
    const char* Name;
    HandleType Type;
    std::string File;
    int (*Load)(const char* path);
    int (*DeleteAll)();
  };
  const DeleteAllKind kinds[] = {
      {"graphs", HandleType::Graph, SmallBmp(), [](const char* p) { return LoadGraphFromFile(p, 0); },
       DeleteAllGraphs},
      {"sounds", HandleType::Sound, ShortWave(0.05), [](const char* p) { return LoadSoundFromFile(p, 1, -1); },
       DeleteAllSounds},
      {"soft sounds", HandleType::SoftwareSound, ShortWave(0.05), LoadSoftSound, DeleteAllSoftSounds},
      {"music", HandleType::Music, midiwrite::OneNote(60, 0.1), LoadMusicMem, DeleteAllMusic},
      {"fonts", HandleType::Font, "",
       [](const char*) { return CreateFontToHandle(nullptr, 14, -1, FontTypeAntialiased, -1, -1, 0, -1); },
       DeleteAllFonts},
  };
  std::string file = Folder + "/pending";
  for (const DeleteAllKind& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    WriteWholeFile(file, kind.File);
    ASSERT_EQ(0, kind.DeleteAll());
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    int before = GetHandleCount(kind.Type);
    for (int round = 0; round < 20; ++round) {
      int queued = 0;
      for (int i = 0; i < 8; ++i) queued += kind.Load(file.c_str()) != -1 ? 1 : 0;
      ASSERT_EQ(8, queued) << "round " << round;
      ASSERT_EQ(0, kind.DeleteAll()) << "round " << round;
    }
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    EXPECT_EQ(before, GetHandleCount(kind.Type));
    // And the type still loads.
    int last = kind.Load(file.c_str());
    ASSERT_NE(-1, last);
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    EXPECT_EQ(0, IsHandleLoading(last));
    EXPECT_EQ(0, kind.DeleteAll());
  }
}

// Delete-all walks a type's table while other threads create and release handles of it:
// the sound worker retires sounds that have finished, loaders make the cache graphs of
// the fonts they build. The walk must never read a record another thread frees.
TEST_F(BackgroundReleaseTest, DeleteAllMeetsHandlesOtherThreadsCreateAndRelease) {
  SetUseAsyncLoad(0);
  std::string blip = Folder + "/blip.wav";
  WriteWholeFile(blip, ShortWave(0.002));
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 64; ++i) {
      int sound = LoadSoundFromFile(blip.c_str(), 1, -1);
      ASSERT_NE(-1, sound) << round;
      ASSERT_EQ(0, StartSound(sound, PlayType_Back, 1)) << round;
      ASSERT_EQ(0, DeleteSoundWhenFinished(sound)) << round;
    }
    ASSERT_EQ(0, DeleteAllSounds()) << round;
  }
  EXPECT_EQ(0, GetHandleCount(HandleType::Sound));

  SetUseAsyncLoad(1);
  for (int round = 0; round < 15; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_NE(-1, CreateFontToHandle(nullptr, 10 + i + round % 5, -1, -1, -1, -1, 0, -1));
    // Again and again while the fonts are built: their loaders make graphs meanwhile.
    while (GetAsyncRequestCount() > 0) ASSERT_EQ(0, DeleteAllGraphs()) << round;
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    ASSERT_EQ(0, DeleteAllFonts());
  }
  ASSERT_EQ(0, DeleteAllGraphs());
  EXPECT_EQ(0, GetHandleCount(HandleType::Graph));
}

}  // namespace
