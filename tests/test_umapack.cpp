// The archive tool, end to end: pack a tree, read it back through the engine's entry streams,
// list, test and extract it; refuse hostile archives when extracting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "PlatformCharset.h"
#include "TestSupport.h"
#include "UmArchive_.h"

namespace fs = std::filesystem;

namespace {

// Status is the tool's exit code, or -1 if the pipe could not be opened or the process did not
// exit normally. As -1 also counts as nonzero, the error cases check the message as well.
struct RunResult {
  int Status;
  std::string Output;  // stdout and stderr together
};

// The command goes through the shell, so callers must quote paths themselves. Errors are merged
// into the output, which lets tests search one string for either.
RunResult RunTool(const std::string& arguments) {
  std::string command = std::string(UMAPACK_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  RunResult r = {-1, ""};
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.Output.append(buffer, n);
  int status = pclose(pipe);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Names on disk are UTF-8, while plain literals here are compiled to Shift-JIS.
std::string U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Works only for text without a single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Relative path -> content of every file below root.
std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to root, in the same form as those MakeTree returns, so the two maps
    // compare directly. Folders are left out, so empty ones need a check of their own.
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadWholeFile(e.path().string());
  }
  return files;
}

// Turns a UTF-8 name from the disk into the code page 932 form that the entry lookups are given.
std::string Utf8ToArchive(const std::string& utf8) {
  // A character takes no more bytes in code page 932 than in UTF-8, so this has room for the text
  // and its terminator.
  std::vector<char> out(utf8.size() * 2 + 8);
  PlatformUtf8ToCodePage(932, utf8.c_str(), out.data(), out.size());
  return out.data();
}

// A few hundred files of mixed content in nested folders.
std::map<std::string, std::string> MakeTree(const std::string& root) {
  // A fixed seed gives the same tree on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::map<std::string, std::string> files;
  const std::string folders[] = {"", "Sound/", "Sound/Effects/", "Pictures/", "Data/Levels/One/", U8(u8"データ/")};
  for (int i = 0; i < 300; ++i) {
    std::string folder = folders[i % 6];
    // The number keeps names distinct even if case is ignored. For i = 21 the folder is 21 % 6 =
    // 3, and 21 divides by 7 and by 3, giving Pictures/File21.TXT.
    std::string name = folder + (i % 7 == 0 ? "File" : "file") + std::to_string(i) + (i % 3 == 0 ? ".TXT" : ".bin");
    std::string content;
    // Every tenth file is empty, and that test comes first: 170 divides by 17 too but stays empty.
    // Other multiples of 17 reach up to 199999 bytes, the rest stay below 6000.
    size_t size = (i % 10 == 0) ? 0 : rng() % (i % 17 == 0 ? 200000 : 6000);
    // Four kinds of content: repetitive text, noise, zeros, and a mixture that changes character
    // within one file.
    switch (i % 4) {
      case 0:
        while (content.size() < size) content += "line " + std::to_string(content.size() % 977) + " of some text\n";
        // The loop adds whole lines and may overshoot, so the text is cut to the exact size.
        content.resize(size);
        break;
      case 1:
        content.resize(size);
        for (auto& c : content) c = static_cast<char>(rng());
        break;
      case 2: content.assign(size, '\0'); break;
      default:
        content.resize(size);
        // Blocks of 64 bytes alternate: 0 to 63 repeat the ramp 0 to 12, 64 to 127 are random, and
        // so on.
        for (size_t k = 0; k < size; ++k) content[k] = static_cast<char>((k / 64) % 2 ? rng() : k % 13);
    }
    files[name] = content;
  }
  // The 301st file, with both folder and file name outside ASCII. The size check and the listing
  // in the packing test rely on it.
  files[U8(u8"データ/メニュー.ogg")] = "OggS then some bytes";
  for (const auto& [name, content] : files) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    WriteWholeFile(root + "/" + name, content);
  }
  // Not part of the returned map, as it holds no file. The packing test looks for it in the
  // listing and on disk.
  fs::create_directories(root + "/Empty/Folder");
  return files;
}

class UmapackTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDirectory("umapack"); }
  // The key string outlives a test, so it is cleared for the next one. Archives are purged before
  // the folder with their files is removed.
  void TearDown() override {
    SetArchiveKeyString(nullptr);
    PurgeArchives();
    RemoveTree(dir_);
  }
  std::string dir_;
};

TEST_F(UmapackTest, PacksReadsListsTestsAndExtractsATree) {
  std::string src = dir_ + "/src";
  std::map<std::string, std::string> files = MakeTree(src);
  ASSERT_GT(files.size(), 300u);
  // Each variant pairs the tool's options with the key the engine needs to read the result, or
  // null for no key string.
  struct Variant {
    const char* Options;
    const char* Key;
  } variants[] = {{"", nullptr}, {"-0 -k secret", "secret"}, {"-V 5 -k longerthantwelve", "longerthantwelve"}};
  for (const Variant& v : variants) {
    std::string archive = dir_ + "/out.uma";
    RunResult packed = RunTool(std::string("pack ") + v.Options + " " + Quote(src) + " " + Quote(archive));
    ASSERT_EQ(packed.Status, 0) << packed.Output;
    // The engine reads every entry byte for byte.
    SetArchiveKeyString(v.Key);
    int index = OpenArchiveByPath(archive.c_str());
    ASSERT_GE(index, 0) << v.Options;
    uint64_t storedTotal = 0, total = 0;
    for (const auto& [name, content] : files) {
      std::string inner = Utf8ToArchive(name);
      UmaArchiveStream* s = OpenArchiveEntry(index, inner.c_str(), 0);
      ASSERT_NE(s, nullptr) << name;
      // One spare byte makes an entry that is too long show up: n would then exceed the expected
      // size. It also gives empty files a buffer that is not empty.
      std::string read(content.size() + 1, '\0');
      size_t n = ReadArchiveEntry(s, read.data(), read.size());
      read.resize(n);
      CloseArchiveEntry(s);
      // Compared as a bool, so a mismatch prints the name and options rather than up to 200000
      // bytes of content.
      ASSERT_EQ(read == content, true) << name << " " << v.Options;
      uint64_t offset, stored;
      ASSERT_EQ(GetArchiveEntryPlace(index, inner.c_str(), &offset, &stored), 0);
      storedTotal += stored;
      total += content.size();
    }
    // With -0 the stored sizes must add up to exactly the original total. Otherwise the zeros,
    // text and ramps must bring the sum below three quarters of it.
    if (std::string(v.Options).find("-0") != std::string::npos) {
      EXPECT_EQ(storedTotal, total);
    } else {
      EXPECT_LT(storedTotal, total * 3 / 4);
    }
    // The next variant writes to the same path, so the engine has to let go of this archive and
    // its key first.
    ReleaseArchive(index);
    PurgeArchives();
    SetArchiveKeyString(nullptr);
    std::string key = v.Key != nullptr ? std::string("-k ") + v.Key + " " : "";
    RunResult listed = RunTool("list " + key + Quote(archive));
    ASSERT_EQ(listed.Status, 0) << listed.Output;
    EXPECT_NE(listed.Output.find(U8(u8"データ/メニュー.ogg")), std::string::npos);
    EXPECT_NE(listed.Output.find("Empty/Folder/"), std::string::npos);
    RunResult tested = RunTool("test " + key + Quote(archive));
    ASSERT_EQ(tested.Status, 0) << tested.Output;
    // The count covers files only, 301 here. The empty folder does not add to it.
    EXPECT_NE(tested.Output.find(std::to_string(files.size()) + " files OK"), std::string::npos) << tested.Output;
    std::string out = dir_ + "/extracted";
    RunResult extracted = RunTool("extract " + key + Quote(archive) + " " + Quote(out));
    ASSERT_EQ(extracted.Status, 0) << extracted.Output;
    EXPECT_TRUE(ReadTree(out) == files) << v.Options;
    EXPECT_TRUE(fs::is_directory(out + "/Empty/Folder"));
    // Without this, files left by one variant could hide a failed extraction in the next.
    RemoveTree(out);
  }
}

TEST_F(UmapackTest, ReportsErrorsWithNonZeroExit) {
  std::string src = dir_ + "/src";
  fs::create_directories(src);
  WriteWholeFile(src + "/a.txt", "hello");
  std::string archive = dir_ + "/a.uma";
  ASSERT_EQ(RunTool("pack -k right " + Quote(src) + " " + Quote(archive)).Status, 0);
  // Each case must fail and also name its own reason, so that a command failing for some other
  // cause does not pass.
  struct Case {
    std::string Arguments;
    const char* Message;
  } cases[] = {
      {"test -k wrong " + Quote(archive), "not a readable archive"},
      {"list " + Quote(dir_ + "/missing.uma"), "cannot open"},
      {"pack " + Quote(dir_ + "/nofolder") + " " + Quote(dir_ + "/x.uma"), "is not a folder"},
      {"pack -V 4 " + Quote(src) + " " + Quote(dir_ + "/x.uma"), "not supported"},
      {"pack " + Quote(src), "wrong number of arguments"},
      {"frobnicate", "unknown command"},
      {"list -q " + Quote(archive), "unknown option"},
      {"list -0 " + Quote(archive), "only apply to pack"},
  };
  for (const Case& c : cases) {
    RunResult r = RunTool(c.Arguments);
    EXPECT_NE(r.Status, 0) << c.Arguments;
    EXPECT_NE(r.Output.find(c.Message), std::string::npos) << c.Arguments << ": " << r.Output;
  }
  RunResult help = RunTool("--help");
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Output.find("umapack extract"), std::string::npos);
  // The refused pack commands must leave neither the archive nor a temporary file behind.
  EXPECT_FALSE(fs::exists(dir_ + "/x.uma"));
  EXPECT_FALSE(fs::exists(dir_ + "/x.uma.tmp"));
  // A damaged archive fails the test.
  std::string bytes = ReadWholeFile(archive);
  // Cuts the last 10 bytes and passes the right key, so the damage is what makes the test command
  // fail.
  bytes.resize(bytes.size() - 10);
  WriteWholeFile(dir_ + "/cut.uma", bytes);
  EXPECT_NE(RunTool("test -k right " + Quote(dir_ + "/cut.uma")).Status, 0);
}

// An archive holding a file whose stored name is patched into something hostile.
std::string ArchiveWithName(const std::string& placeholder, const std::string& hostile) {
  // Good.txt is the harmless entry: if it appears on disk, extraction began before all names were
  // checked.
  std::string image = BuildArchive(6, {{"Good.txt", "good"}, {placeholder, "evil"}});
  // The first toggle makes the tables searchable and returns their layout. The second, given that
  // layout, turns them back after the patch.
  PlainLayout l = ToggleTables(image);
  // Replace the placeholder in both the upper-case and the written name.
  std::string upper = placeholder;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  for (const std::string& from : {upper, placeholder}) {
    // Starting at the tables leaves the file contents alone. Each pass patches the first match
    // only, and since as many bytes go in as come out, no offset in the image shifts.
    size_t at = image.find(from, l.TableOffset);
    if (at != std::string::npos) image.replace(at, hostile.size(), hostile);
  }
  ToggleTables(image, &l);
  return image;
}

TEST_F(UmapackTest, ExtractionNeverLeavesTheOutputFolder) {
  struct Case {
    const char* Name;
    std::string Placeholder;
    std::string Hostile;
  } cases[] = {
      {"dot dot", "zz", ".."},
      {"dot", "z", "."},
      {"slash inside", "ab_evil", "../evil"},
      {"absolute", "_tmp_evil", "/tmp/evil"},
      {"backslash", "___evil", "\\.\\evil"},
  };
  for (const Case& c : cases) {
    // The patch overwrites as many bytes as the hostile name has, so a longer one would run into
    // whatever follows the placeholder.
    ASSERT_EQ(c.Placeholder.size() >= c.Hostile.size(), true);
    std::string placeholder = c.Placeholder;
    // Fills a shorter hostile name with zero bytes up to the placeholder's length. The five pairs
    // above have equal lengths, so nothing is added for them.
    std::string hostile = c.Hostile + std::string(c.Placeholder.size() - c.Hostile.size(), '\0');
    std::string archive = dir_ + "/hostile.uma";
    WriteWholeFile(archive, ArchiveWithName(placeholder, hostile));
    // Two levels deep, so that "../evil" would land in out/evil, still inside the temporary folder
    // where the check below can see it.
    std::string out = dir_ + "/out/inner";
    RunResult r = RunTool("extract " + Quote(archive) + " " + Quote(out));
    EXPECT_NE(r.Status, 0) << c.Name << ": " << r.Output;
    EXPECT_FALSE(fs::exists(dir_ + "/out/evil")) << c.Name;
    EXPECT_FALSE(fs::exists(dir_ + "/evil")) << c.Name;
    EXPECT_FALSE(fs::exists(out + "/Good.txt")) << c.Name << ": names are checked before anything is written";
    RemoveTree(dir_ + "/out");
  }
  // A link in the output folder is not followed.
  std::string src = dir_ + "/src";
  fs::create_directories(src + "/D");
  WriteWholeFile(src + "/D/f.txt", "data");
  ASSERT_EQ(RunTool("pack " + Quote(src) + " " + Quote(dir_ + "/d.uma")).Status, 0);
  std::string out = dir_ + "/linked";
  std::string outside = dir_ + "/outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  // The archive holds D/f.txt, so following this link would write the file into the outside
  // folder.
  fs::create_directory_symlink(outside, out + "/D");
  RunResult r = RunTool("extract " + Quote(dir_ + "/d.uma") + " " + Quote(out));
  EXPECT_NE(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("link"), std::string::npos) << r.Output;
  EXPECT_FALSE(fs::exists(outside + "/f.txt"));
  // Removes the link itself, not the folder it points to. The second round has a real folder D and
  // makes the file the link instead.
  fs::remove(out + "/D");
  WriteWholeFile(outside + "/target", "keep");
  fs::create_directories(out + "/D");
  fs::create_symlink(outside + "/target", out + "/D/f.txt");
  r = RunTool("extract " + Quote(dir_ + "/d.uma") + " " + Quote(out));
  EXPECT_NE(r.Status, 0) << r.Output;
  // The exit code alone would not show a write through the link. The old content does.
  EXPECT_EQ(ReadWholeFile(outside + "/target"), "keep");
}

TEST_F(UmapackTest, ListRefusesALoopingArchive) {
  // One file in a folder gives the root an entry for D, which the patch below then points back at
  // the root. Walking down from there would never end without a check for loops.
  std::string image = BuildArchive(6, {{"D/f", "x"}});
  PlainLayout l = ToggleTables(image);
  SetLe(image, l.TableOffset + l.FileTable + 40, 8, 0);  // D is the root again
  ToggleTables(image, &l);
  WriteWholeFile(dir_ + "/loop.uma", image);
  RunResult r = RunTool("list " + Quote(dir_ + "/loop.uma"));
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Output.find("loops"), std::string::npos) << r.Output;
  EXPECT_NE(RunTool("extract " + Quote(dir_ + "/loop.uma") + " " + Quote(dir_ + "/o")).Status, 0);
}

}  // namespace
