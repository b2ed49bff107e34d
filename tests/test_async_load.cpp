// The asynchronous loader: parameter packing, the worker pool, cancelling, main-thread work
// and File handles read in the background.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "UmASyncLoad.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"
#include "Wait.h"

namespace {

// ---------------------------------------------------------------- Packing

void PackAll(LoadRequestWriter* writer) {
  PackInt(writer, -7);
  PackInt64(writer, 0x123456789ABCDEF0LL);
  PackByte(writer, 0xAB);
  PackFloat(writer, 2.5f);
  PackPointer(writer, writer);
  PackBlock(writer, "blk", 3);
  PackText(writer, "text");
  PackText(writer, nullptr);
}

void NoWork(LoadRequest*) {}

TEST(AsyncLoadPacking, ParametersComeBackInOrder) {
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
  EXPECT_EQ(request->Parameters()[22 + sizeof(void*)], 7);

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
  UM_FREE(request);
}

TEST(AsyncLoadPacking, OverlongBlocksAndShortRequestsFail) {
  std::vector<char> big(70000, 'x');
  LoadRequestWriter counter = {nullptr, 0, 0};
  PackBlock(&counter, big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(counter.Failed, 1);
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
    allocationsAtStart_ = GetTrackedAllocCount();
    ASSERT_EQ(StartAsyncLoad(), 0);
  }
  void TearDown() override {
    WaitForAllAsyncLoads();
    EXPECT_EQ(StopAsyncLoad(), 0);
    EXPECT_EQ(GetTrackedAllocCount(), allocationsAtStart_);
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
  request.Arguments[0] = &value;
  mainResult = RunOnMainThread(&request);
}

TEST_F(AsyncLoadTest, WorkersHandMainThreadWorkToTheMainThread) {
  mainResult = 0;
  for (int i = 0; i < 5; ++i) QueueLoadRequest(CreateLoadRequest(0, WorkNeedingTheMainThread));
  EXPECT_EQ(WaitForAllAsyncLoads(), 0);
  EXPECT_EQ(mainResult.load(), 42);
  EXPECT_EQ(mainThreadSeen, GetCurrentEngineThreadId());
}

std::atomic<int> mainCalls{0};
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
  ASSERT_EQ(StartAsyncLoadThreads(8), 0);
  mainCalls = 0;
  for (int i = 0; i < 100; ++i) QueueLoadRequest(CreateLoadRequest(0, ManyMainThreadRequests));
  EXPECT_EQ(WaitForAllAsyncLoads(), 0);
  EXPECT_EQ(mainCalls.load(), 300);
  StopAsyncLoadThreads();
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
  CloseEngineThread(&other);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(ProcessAsyncMainThreadRequests(), 0);
}

TEST(AsyncLoadDeathTest, MainThreadWorkFromTheMainThreadEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts the test afresh, so its log goes to a folder both can name.
  const std::string folder = "/tmp/ulmox_async_death_log";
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
  ASSERT_NE(handle, -1);
  WaitForAllAsyncLoads();
  EXPECT_EQ(IsFileHandleIdle(handle), -1);
  EXPECT_EQ(GetHandleCount(HandleType::File), 0);
}

TEST_F(AsyncFileTest, WithTheSettingOffNothingIsQueued) {
  WriteWholeFile(dir_ + "/sync.bin", "sync");
  SetUseAsyncLoad(0);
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

}  // namespace
