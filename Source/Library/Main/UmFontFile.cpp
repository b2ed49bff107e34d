// ----------------------------------------------------------------------------
// UmFontFile - font files a program brings.
// Depends on: UmFile (reading through archives), UmMemory, UmLog, PlatformFont (registering
// the faces).
//
// Trust boundary: the bytes of a font file are untrusted. Before the rasteriser sees them,
// the collection header, every face's table directory and every table record are checked
// against the bytes that are there (every check compares with what is left), and the file's
// size is bounded before anything is allocated for it.
// ----------------------------------------------------------------------------
#include "UmFontFile.h"

#include <cstring>

#include "PlatformFont.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmLog.h"
#include "UmMemory.h"

namespace {

uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr uint32_t Tag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24 | static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8 | static_cast<unsigned char>(d);
}

bool IsFaceVersion(uint32_t version) {
  return version == 0x00010000u || version == Tag('O', 'T', 'T', 'O') || version == Tag('t', 'r', 'u', 'e');
}

// One face's table directory at offset: 0, or the reason it is unusable.
const char* CheckFace(const unsigned char* data, size_t size, uint32_t offset) {
  if (offset > size || size - offset < 12) return "フェイスの位置がファイルの外を指しています";
  const unsigned char* face = data + offset;
  if (!IsFaceVersion(Be32(face))) return "フェイスが TrueType でも OpenType でもありません";
  uint32_t tables = Be16(face + 4);
  if (tables == 0) return "フェイスにテーブルがありません";
  if (tables > (size - offset - 12) / 16) return "テーブルの一覧がファイルの途中で切れています";
  bool cmap = false, head = false, maxp = false, name = false;
  for (uint32_t i = 0; i < tables; ++i) {
    const unsigned char* record = face + 12 + static_cast<size_t>(i) * 16;
    uint32_t tag = Be32(record);
    uint32_t start = Be32(record + 8), length = Be32(record + 12);
    if (start > size || length > size - start) return "テーブルの位置か長さがファイルの外を指しています";
    cmap = cmap || tag == Tag('c', 'm', 'a', 'p');
    head = head || tag == Tag('h', 'e', 'a', 'd');
    maxp = maxp || tag == Tag('m', 'a', 'x', 'p');
    name = name || tag == Tag('n', 'a', 'm', 'e');
  }
  if (!cmap || !head || !maxp) return "フェイスに欠かせないテーブル（cmap, head, maxp）がありません";
  if (!name) return "フェイスに名前のテーブルがありません";
  return nullptr;
}

void ReleaseFontBytes(void* data) { UM_FREE(data); }

// Registers bytes the engine owns (they are released in every case).
int RegisterFontBytes(unsigned char* data, size_t size, const char* what) {
  const char* reason = nullptr;
  if (CheckFontFileLayout(data, size, &reason) == 0) {
    UM_FREE(data);
    return WriteLogFormat("フォントを登録できませんでした：%s（%s）", what, reason);
  }
  char platformReason[256];
  char family[256];
  int faces = PlatformFontRegisterFaces(data, size, ReleaseFontBytes, platformReason, sizeof(platformReason), family,
                                        sizeof(family));
  if (faces < 0) return WriteLogFormat("フォントを登録できませんでした：%s（%s）", what, platformReason);
  char familyText[256];
  if (ConvertUtf8ToEngineText(family, familyText, sizeof(familyText)) < 0) familyText[0] = '\0';
  WriteLogFormat("フォントを登録しました：%s　フェイス %d 個　%s", what, faces, familyText);
  return faces;
}

}  // namespace

uint32_t CheckFontFileLayout(const unsigned char* data, size_t size, const char** reason) {
  const char* why = nullptr;
  uint32_t faces = 0;
  if (data == nullptr || size < 12) {
    why = "フォントのデータが短すぎます";
  } else if (Be32(data) == Tag('t', 't', 'c', 'f')) {
    uint32_t count = Be32(data + 8);
    if (count == 0 || count > FontCollectionFacesMax) {
      why = "コレクションのフェイスの数が異常です";
    } else if (count > (size - 12) / 4) {
      why = "コレクションのフェイスの一覧がファイルの途中で切れています";
    } else {
      for (uint32_t i = 0; i < count && why == nullptr; ++i) why = CheckFace(data, size, Be32(data + 12 + 4 * i));
      faces = count;
    }
  } else if (IsFaceVersion(Be32(data))) {
    why = CheckFace(data, size, 0);
    faces = 1;
  } else {
    why = "TrueType / OpenType のフォントではありません";
  }
  if (why != nullptr) {
    if (reason != nullptr) *reason = why;
    return 0;
  }
  return faces;
}

int AddFontFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return WriteLogLine("フォントファイルのパスがありません\n");
  DataFileId id = OpenDataFile(path, 0, 1, 0);
  if (id == 0) return WriteLogFormat("フォントファイル %s を開けませんでした", path);
  SeekDataFile(id, 0, 2);
  int64_t size = TellDataFile(id);
  SeekDataFile(id, 0, 0);
  if (size <= 0 || size > FontFileSizeMax) {
    CloseDataFile(id);
    return WriteLogFormat("フォントを登録できませんでした：%s（大きさ %lld バイトは 1 から %lld バイトの外です）", path,
                          static_cast<long long>(size), static_cast<long long>(FontFileSizeMax));
  }
  unsigned char* data = static_cast<unsigned char*>(UM_ALLOC(static_cast<size_t>(size)));
  if (data == nullptr) {
    CloseDataFile(id);
    return WriteLogFormat("フォントファイル %s を読み込むメモリを確保できませんでした", path);
  }
  size_t got = ReadDataFile(data, 1, static_cast<size_t>(size), id);
  CloseDataFile(id);
  if (got != static_cast<size_t>(size)) {
    UM_FREE(data);
    return WriteLogFormat("フォントファイル %s を最後まで読み込めませんでした", path);
  }
  return RegisterFontBytes(data, static_cast<size_t>(size), path);
}

int AddFontFromMemory(const void* data, size_t size) {
  if (data == nullptr || size == 0) return WriteLogLine("フォントのデータがありません\n");
  if (size > static_cast<size_t>(FontFileSizeMax)) {
    return WriteLogFormat("フォントを登録できませんでした：メモリ上のデータ（大きさ %zu バイトは上限 %lld バイトを超えています）",
                          size, static_cast<long long>(FontFileSizeMax));
  }
  // A copy of the engine's own, kept while a face of it is registered or a font uses it.
  unsigned char* copy = static_cast<unsigned char*>(UM_ALLOC(size));
  if (copy == nullptr) return WriteLogLine("フォントのデータを写すメモリを確保できませんでした\n");
  memcpy(copy, data, size);
  return RegisterFontBytes(copy, size, "メモリ上のデータ");
}
