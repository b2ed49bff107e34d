// ----------------------------------------------------------------------------
// The font rasteriser on fontconfig (finding faces) and FreeType (metrics and bitmaps).
//
// Sizing follows the convention the engine's font layer was written for: the height asked
// for is the whole cell of a line (the face's Windows ascent + descent), the em square is
// smaller by the internal leading. Bitmaps come in the layouts the glyph cache reads: rows
// padded to 4 bytes, 1 bit per pixel or one byte per pixel with 17 or 65 levels.
// ----------------------------------------------------------------------------
#include "../PlatformFont.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../PlatformCharset.h"
#include "../PlatformThread.h"
#include "../UmBaseFunc.h"

namespace {

// Face names games ask for that no Linux system has, mapped to the Japanese gothic face the
// engine installs; fontconfig falls back to any Japanese sans-serif when that is missing.
// UTF-8 whatever the narrow literals are compiled to.
const char8_t AliasConfig[] = u8R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <alias binding="same"><family>メイリオ</family><prefer><family>IPAexGothic</family><family>sans-serif</family></prefer></alias>
  <alias binding="same"><family>Meiryo</family><prefer><family>IPAexGothic</family><family>sans-serif</family></prefer></alias>
  <alias binding="same"><family>ＭＳ ゴシック</family><prefer><family>IPAexGothic</family><family>sans-serif</family></prefer></alias>
  <alias binding="same"><family>MS Gothic</family><prefer><family>IPAexGothic</family><family>sans-serif</family></prefer></alias>
  <alias binding="same"><family>ＭＳ Ｐゴシック</family><prefer><family>IPAexGothic</family><family>sans-serif</family></prefer></alias>
  <alias binding="same"><family>MS PGothic</family><prefer><family>IPAexGothic</family><family>sans-serif</family></prefer></alias>
  <alias binding="same"><family>ＭＳ 明朝</family><prefer><family>IPAexMincho</family><family>serif</family></prefer></alias>
  <alias binding="same"><family>MS Mincho</family><prefer><family>IPAexMincho</family><family>serif</family></prefer></alias>
</fontconfig>
)";

// The names above (UTF-8), so that asking whether "メイリオ" is installed answers yes when
// its stand-in is.
const char8_t* const AliasNames[] = {u8"メイリオ", u8"Meiryo", u8"ＭＳ ゴシック", u8"MS Gothic", u8"ＭＳ Ｐゴシック",
                                     u8"MS PGothic", u8"ＭＳ 明朝", u8"MS Mincho"};

const char8_t DefaultFace[] = u8"ＭＳ ゴシック";

const char* Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Font bytes a program brought, shared by the faces registered from them and the fonts open
// on them.
struct FontBytes {
  const unsigned char* Data;
  size_t Size;
  void (*Release)(void*);
  int Users;
};

struct RegisteredFace {
  FontBytes* Bytes;
  int Index;                       // in the collection
  std::vector<std::string> Names;  // UTF-8
  int Weight;                      // 100..900
  int Italic;
};

struct FontSystemState {
  std::mutex Guard;  // FreeType's library object, fontconfig's configuration, the registered faces
  int Users;
  FT_Library Library;
  FcConfig* Config;
  // Reading fontconfig's configuration and caches takes a while: it runs on a thread of its
  // own from the start, and the first real use waits for it.
  PlatformThread* Loader;  // runs or has not been joined yet; null otherwise
  std::vector<RegisteredFace> Registered;
};
FontSystemState FontSystem;

// Drops one user of the bytes. Guard held.
void DropBytes(FontBytes* bytes) {
  if (bytes == nullptr || --bytes->Users > 0) return;
  bytes->Release(const_cast<unsigned char*>(bytes->Data));
  delete bytes;
}

}  // namespace

struct PlatformFont {
  FT_Face Face;
  FontBytes* Bytes;  // the registered bytes the face reads, null for an installed face
  int CodePage;
  int Height;
  int Weight;
  int Italic;
  int Embolden;  // the face is lighter than asked for
  int Slant;     // the face is upright but italic was asked for
  FT_Pos EmboldenStrength;
  PlatformTextMetrics Metrics;
  char Family[128];
};

namespace {

// The engine's code page; the system's (932) before the engine has chosen one.
int EngineCodePage() {
  int codePage = GetEngineCodePage();
  return codePage != 0 ? codePage : 932;
}

int CodePageForCharSet(int charSet) {
  switch (charSet) {
    case PlatformFontCharSet_ShiftJis: return 932;
    case PlatformFontCharSet_Hangeul: return 949;
    case PlatformFontCharSet_Gb2312: return 936;
    case PlatformFontCharSet_Big5: return 950;
    default: return EngineCodePage();
  }
}

const char* LanguageForCodePage(int codePage) {
  switch (codePage) {
    case 932: return "ja";
    case 949: return "ko";
    case 936: return "zh-cn";
    case 950: return "zh-tw";
    default: return nullptr;
  }
}

// fontconfig's weight scale from the 100..900 scale.
int FcWeightFor(int weight) {
  if (weight < 100) weight = 400;
  if (weight > 1000) weight = 1000;
  return static_cast<int>(FcWeightFromOpenTypeDouble(static_cast<double>(weight)));
}

// The face name in UTF-8; false when it does not convert.
bool FaceToUtf8(const char* face, char* out, size_t outSize) {
  return PlatformCodePageToUtf8(EngineCodePage(), face, out, outSize) >= 0;
}

FcPattern* MatchFace(const char* familyUtf8, int codePage, int weight, int italic) {
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return nullptr;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(familyUtf8));
  const char* lang = LanguageForCodePage(codePage);
  if (lang != nullptr) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFor(weight));
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(FontSystem.Config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(FontSystem.Config, pattern, &result);
  FcPatternDestroy(pattern);
  return match;
}

bool SameName(const char* a, const FcChar8* b) {
  return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(a), b) == 0;
}

// Whether one of the match's family names is name.
bool MatchHasFamily(FcPattern* match, const char* name) {
  FcChar8* family = nullptr;
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
    if (SameName(name, family)) return true;
  }
  return false;
}

bool CoversLanguage(FcPattern* match, int codePage) {
  const char* lang = LanguageForCodePage(codePage);
  if (lang == nullptr) return true;
  FcLangSet* langs = nullptr;
  if (FcPatternGetLangSet(match, FC_LANG, 0, &langs) != FcResultMatch) return false;
  return FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>(lang)) != FcLangDifferentLang;
}

// Scale of font units to pixels so that the Windows ascent + descent is height pixels.
struct Cell {
  double Scale;
  int Ascent, Descent, InternalLeading, ExternalLeading;
};

Cell MeasureCell(FT_Face face, int height) {
  const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const TT_HoriHeader* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  double ascent = face->ascender, descent = -static_cast<double>(face->descender), gap = 0;
  if (os2 != nullptr && os2->version != 0xFFFFu && os2->usWinAscent + os2->usWinDescent > 0) {
    ascent = os2->usWinAscent;
    descent = os2->usWinDescent;
  }
  if (hhea != nullptr) {
    // The face's line gap, less what the Windows metrics already add over its own.
    gap = hhea->Line_Gap - ((ascent + descent) - (hhea->Ascender - hhea->Descender));
    if (gap < 0) gap = 0;
  }
  if (ascent + descent <= 0) {
    ascent = face->units_per_EM * 0.8;
    descent = face->units_per_EM * 0.2;
  }
  Cell c;
  c.Scale = height / (ascent + descent);
  c.Ascent = static_cast<int>(std::lround(ascent * c.Scale));
  c.Descent = height - c.Ascent;
  c.InternalLeading = height - static_cast<int>(std::lround(face->units_per_EM * c.Scale));
  if (c.InternalLeading < 0) c.InternalLeading = 0;
  c.ExternalLeading = static_cast<int>(std::lround(gap * c.Scale));
  return c;
}

}  // namespace

namespace {

// FreeType and fontconfig with the engine's aliases; Library and Config stay null on failure.
void LoadLibraries(void*) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) {
    FT_Done_FreeType(library);
    return;
  }
  // Without the aliases the engine still finds faces by their own names.
  FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(AliasConfig), FcFalse);
  FontSystem.Library = library;
  FontSystem.Config = config;
}

// Begins loading the libraries unless they are loaded or loading: on a thread of its own, or
// here and now where the system refuses one. Guard held.
void BeginLoading() {
  if (FontSystem.Loader != nullptr || FontSystem.Config != nullptr) return;
  FontSystem.Loader = PlatformThreadCreate(LoadLibraries, nullptr);
  if (FontSystem.Loader != nullptr) PlatformThreadResume(FontSystem.Loader);
  else LoadLibraries(nullptr);
}

// Waits for the loader; true when the libraries are there. Guard held.
bool LibrariesReady() {
  if (FontSystem.Loader != nullptr) {
    PlatformThreadJoin(FontSystem.Loader);
    FontSystem.Loader = nullptr;
  }
  return FontSystem.Config != nullptr;
}

}  // namespace

void PlatformFontPrepare() {
  std::lock_guard<std::mutex> hold(FontSystem.Guard);
  BeginLoading();
}

int PlatformFontStart() {
  std::lock_guard<std::mutex> hold(FontSystem.Guard);
  if (FontSystem.Users > 0) {
    FontSystem.Users += 1;
    return 0;
  }
  BeginLoading();
  FontSystem.Users = 1;
  return 0;
}

void PlatformFontEnd() {
  std::lock_guard<std::mutex> hold(FontSystem.Guard);
  if (FontSystem.Users > 1) {
    --FontSystem.Users;
    return;
  }
  // The last user, or none after a PlatformFontPrepare that no start followed.
  FontSystem.Users = 0;
  for (RegisteredFace& face : FontSystem.Registered) DropBytes(face.Bytes);
  FontSystem.Registered.clear();
  if (!LibrariesReady()) return;
  FcConfigDestroy(FontSystem.Config);
  FontSystem.Config = nullptr;
  FT_Done_FreeType(FontSystem.Library);
  FontSystem.Library = nullptr;
}

namespace {

// ---------------------------------------------------------------- Registered faces

// The registered face with the name that comes nearest the weight and slant, or null.
// Guard held.
const RegisteredFace* FindRegistered(const char* name, int weight, int italic) {
  const RegisteredFace* best = nullptr;
  int bestScore = 0;
  for (const RegisteredFace& face : FontSystem.Registered) {
    bool named = false;
    for (const std::string& n : face.Names) {
      if (SameName(name, reinterpret_cast<const FcChar8*>(n.c_str()))) {
        named = true;
        break;
      }
    }
    if (!named) continue;
    int score = std::abs(face.Weight - weight) + ((face.Italic != 0) != (italic != 0) ? 1000 : 0);
    if (best == nullptr || score < bestScore) {
      best = &face;
      bestScore = score;
    }
  }
  return best;
}

// Appends a UTF-16 big-endian name as UTF-8 (unpaired surrogates are dropped).
std::string Utf16BeToUtf8(const FT_Byte* text, FT_UInt bytes) {
  std::string out;
  for (FT_UInt i = 0; i + 1 < bytes; i += 2) {
    uint32_t c = static_cast<uint32_t>(text[i]) << 8 | text[i + 1];
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes) {
      uint32_t low = static_cast<uint32_t>(text[i + 2]) << 8 | text[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) continue;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    if (c == 0) continue;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Every name a program may ask for the face by: family, full, typographic and WWS family
// names in every language and encoding the name table gives (Japanese Macintosh names are
// Shift-JIS), and FreeType's own family name.
std::vector<std::string> FaceNames(FT_Face face) {
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    for (const std::string& n : names)
      if (SameName(n.c_str(), reinterpret_cast<const FcChar8*>(name.c_str()))) return;
    names.push_back(name);
  };
  if (face->family_name != nullptr) add(face->family_name);
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0) continue;
    if (n.name_id != 1 && n.name_id != 4 && n.name_id != 16 && n.name_id != 21) continue;
    if (n.string_len == 0 || n.string_len > 1024) continue;
    if (n.platform_id == 0 || (n.platform_id == 3 && (n.encoding_id == 0 || n.encoding_id == 1 || n.encoding_id == 10))) {
      add(Utf16BeToUtf8(n.string, n.string_len));
    } else if (n.platform_id == 1 && (n.encoding_id == 0 || n.encoding_id == 1)) {
      std::string bytes(reinterpret_cast<const char*>(n.string), n.string_len);
      bool ascii = true;
      for (unsigned char c : bytes) ascii = ascii && c != 0 && c < 0x80;
      if (ascii) {
        add(bytes);
      } else if (n.encoding_id == 1 && bytes.find('\0') == std::string::npos) {
        char utf8[3 * 1024 + 1];
        if (PlatformCodePageToUtf8(932, bytes.c_str(), utf8, sizeof(utf8)) > 0) add(utf8);
      }
    }
  }
  return names;
}

void SetReason(char* reason, size_t size, const char* what, FT_Error error) {
  if (reason == nullptr || size == 0) return;
  const char* text = FT_Error_String(error);
  if (text != nullptr) snprintf(reason, size, "%s: %s", what, text);
  else snprintf(reason, size, "%s: FreeType error %d", what, static_cast<int>(error));
}

}  // namespace

int PlatformFontRegisterFaces(const void* data, size_t size, void (*release)(void* data), char* reason,
                              size_t reasonSize, char* firstFamily, size_t familySize) {
  if (reason != nullptr && reasonSize > 0) reason[0] = '\0';
  if (firstFamily != nullptr && familySize > 0) firstFamily[0] = '\0';
  FontBytes* bytes = new FontBytes{static_cast<const unsigned char*>(data), size, release, 1};
  std::lock_guard<std::mutex> hold(FontSystem.Guard);
  auto refuse = [&](const char* what, FT_Error error) {
    if (error != 0) SetReason(reason, reasonSize, what, error);
    else if (reason != nullptr && reasonSize > 0) snprintf(reason, reasonSize, "%s", what);
    DropBytes(bytes);
    return -1;
  };
  if (data == nullptr || size == 0 || size > 0x7FFFFFFFu) return refuse("no font data", 0);
  if (FontSystem.Users == 0 || !LibrariesReady()) return refuse("the font rasteriser is not running", 0);
  FT_Face probe = nullptr;
  FT_Error error = FT_New_Memory_Face(FontSystem.Library, bytes->Data, static_cast<FT_Long>(size), -1, &probe);
  if (error != 0) return refuse("not a font FreeType can open", error);
  FT_Long faces = probe->num_faces;
  FT_Done_Face(probe);
  if (faces < 1 || faces > 4096) return refuse("no faces", 0);
  std::vector<RegisteredFace> found;
  for (FT_Long index = 0; index < faces; ++index) {
    FT_Face face = nullptr;
    error = FT_New_Memory_Face(FontSystem.Library, bytes->Data, static_cast<FT_Long>(size), index, &face);
    if (error != 0) return refuse("a face cannot be opened", error);
    bool usable = FT_IS_SCALABLE(face) && FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0;
    RegisteredFace r;
    r.Bytes = bytes;
    r.Index = static_cast<int>(index);
    r.Names = FaceNames(face);
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    r.Weight = os2 != nullptr && os2->version != 0xFFFFu && os2->usWeightClass >= 100 && os2->usWeightClass <= 1000
                   ? os2->usWeightClass
                   : (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    r.Italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    FT_Done_Face(face);
    if (!usable) return refuse("a face has no scalable outlines or no Unicode character map", 0);
    if (r.Names.empty()) return refuse("a face has no family name", 0);
    found.push_back(std::move(r));
  }
  if (firstFamily != nullptr && familySize > 0) snprintf(firstFamily, familySize, "%s", found[0].Names[0].c_str());
  // One user for each registered face; the one taken above goes.
  bytes->Users += static_cast<int>(found.size());
  for (RegisteredFace& r : found) FontSystem.Registered.push_back(std::move(r));
  DropBytes(bytes);
  return static_cast<int>(faces);
}

int PlatformFontFaceInstalled(const char* face, int charSet) {
  if (face == nullptr || face[0] == '\0') return 0;
  char name[512];
  if (!FaceToUtf8(face, name, sizeof(name))) return 0;
  std::lock_guard<std::mutex> hold(FontSystem.Guard);
  if (FontSystem.Users == 0 || !LibrariesReady()) return 0;
  // A face the program brought is there for every charset it is asked for with.
  if (FindRegistered(name, 400, 0) != nullptr) return 1;
  int codePage = CodePageForCharSet(charSet);
  FcPattern* match = MatchFace(name, codePage, 400, 0);
  if (match == nullptr) return 0;
  bool found = MatchHasFamily(match, name);
  if (!found) {
    for (const char8_t* alias : AliasNames) {
      if (SameName(name, reinterpret_cast<const FcChar8*>(alias))) {
        found = true;
        break;
      }
    }
  }
  found = found && CoversLanguage(match, codePage);
  FcPatternDestroy(match);
  return found ? 1 : 0;
}

// Opens the installed face fontconfig matches for the name; the family it found goes to
// family. Guard held.
FT_Face OpenInstalledFace(const char* name, int codePage, int weight, int italic, char* family, size_t familySize) {
  FcPattern* match = MatchFace(name, codePage, weight, italic);
  if (match == nullptr) return nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  FT_Face ftFace = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch ||
      FT_New_Face(FontSystem.Library, reinterpret_cast<const char*>(file), index, &ftFace) != 0) {
    FcPatternDestroy(match);
    return nullptr;
  }
  FcChar8* found = nullptr;
  if (FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch) {
    snprintf(family, familySize, "%s", reinterpret_cast<const char*>(found));
  }
  FcPatternDestroy(match);
  return ftFace;
}

PlatformFont* PlatformFontCreate(const char* face, int height, int weight, int italic, int charSet) {
  if (height <= 0 || height > 16384) return nullptr;
  char name[512];
  if (face == nullptr || face[0] == '\0') snprintf(name, sizeof(name), "%s", Utf8(DefaultFace));
  else if (!FaceToUtf8(face, name, sizeof(name))) return nullptr;
  int codePage = CodePageForCharSet(charSet);
  std::lock_guard<std::mutex> hold(FontSystem.Guard);
  if (FontSystem.Users == 0 || !LibrariesReady()) return nullptr;
  char family[128] = "";
  FT_Face ftFace = nullptr;
  FontBytes* bytes = nullptr;
  if (const RegisteredFace* registered = FindRegistered(name, weight <= 0 ? 400 : weight, italic)) {
    if (FT_New_Memory_Face(FontSystem.Library, registered->Bytes->Data, static_cast<FT_Long>(registered->Bytes->Size),
                           registered->Index, &ftFace) != 0) {
      return nullptr;
    }
    bytes = registered->Bytes;
    snprintf(family, sizeof(family), "%s", registered->Names.empty() ? "" : registered->Names[0].c_str());
  } else {
    ftFace = OpenInstalledFace(name, codePage, weight, italic, family, sizeof(family));
    if (ftFace == nullptr) return nullptr;
  }
  if (!FT_IS_SCALABLE(ftFace) || FT_Select_Charmap(ftFace, FT_ENCODING_UNICODE) != 0) {
    FT_Done_Face(ftFace);
    return nullptr;
  }
  PlatformFont* font = new PlatformFont();
  font->Face = ftFace;
  font->Bytes = bytes;
  if (bytes != nullptr) bytes->Users += 1;
  font->CodePage = codePage;
  font->Height = height;
  font->Weight = weight <= 0 ? 400 : weight;
  font->Italic = italic != 0;
  snprintf(font->Family, sizeof(font->Family), "%s", family);

  Cell cell = MeasureCell(ftFace, height);
  // 26.6 character size for an em of units_per_EM * scale pixels at 72 dots per inch.
  FT_F26Dot6 em = static_cast<FT_F26Dot6>(std::lround(ftFace->units_per_EM * cell.Scale * 64.0));
  if (em < 64) em = 64;
  FT_Set_Char_Size(ftFace, 0, em, 72, 72);
  // Bold asked of a lighter face: thicken outlines by a share of the em, as much more as
  // the asked weight is above the face's.
  // (The face's own tables, not the match: the configuration may already have promised a
  // synthetic style there.)
  const TT_OS2* faceOs2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ftFace, FT_SFNT_OS2));
  int faceWeight100 = faceOs2 != nullptr && faceOs2->version != 0xFFFFu && faceOs2->usWeightClass > 0
                          ? faceOs2->usWeightClass
                          : (ftFace->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
  if (font->Weight >= 600 && faceWeight100 < 600) {
    font->Embolden = 1;
    font->EmboldenStrength = FT_MulFix(ftFace->units_per_EM, ftFace->size->metrics.y_scale) * (font->Weight - faceWeight100) / 400 / 24;
  }
  font->Slant = font->Italic && (ftFace->style_flags & FT_STYLE_FLAG_ITALIC) == 0;

  PlatformTextMetrics& m = font->Metrics;
  m.Height = height;
  m.Ascent = cell.Ascent;
  m.Descent = cell.Descent;
  m.InternalLeading = cell.InternalLeading;
  m.ExternalLeading = cell.ExternalLeading;
  const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ftFace, FT_SFNT_OS2));
  m.AverageCharWidth = os2 != nullptr && os2->version != 0xFFFFu ? static_cast<int>(std::lround(os2->xAvgCharWidth * cell.Scale))
                                                                : static_cast<int>(std::lround(ftFace->units_per_EM * cell.Scale / 2));
  m.MaxCharWidth = static_cast<int>(std::lround(ftFace->max_advance_width * cell.Scale)) +
                   (font->Embolden ? static_cast<int>((font->EmboldenStrength + 63) / 64) : 0);
  m.Weight = font->Weight;
  m.Italic = font->Italic;
  return font;
}

void PlatformFontDestroy(PlatformFont* font) {
  if (font == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(FontSystem.Guard);
    FT_Done_Face(font->Face);
    DropBytes(font->Bytes);
  }
  delete font;
}

int PlatformFontIsRegistered(const PlatformFont* font) { return font != nullptr && font->Bytes != nullptr ? 1 : 0; }

int PlatformFontGetMetrics(PlatformFont* font, PlatformTextMetrics* metrics) {
  if (font == nullptr || metrics == nullptr) return -1;
  *metrics = font->Metrics;
  return 0;
}

const char* PlatformFontFamilyName(const PlatformFont* font) { return font != nullptr ? font->Family : ""; }

int PlatformFontGetGlyph(PlatformFont* font, unsigned int code, int format, PlatformGlyphMetrics* metrics, void* buffer,
                         size_t bufferSize) {
  if (font == nullptr || metrics == nullptr || code > 0xFFFFu) return -1;
  char bytes[3] = {0, 0, 0};
  size_t length = 1;
  if (code > 0xFF) {
    bytes[0] = static_cast<char>(code >> 8);
    bytes[1] = static_cast<char>(code & 0xFF);
    length = 2;
  } else {
    bytes[0] = static_cast<char>(code);
  }
  char16_t wide[4];
  int units = PlatformCodePageToWide(font->CodePage, bytes, length, wide, 4);
  if (units != 1 || (wide[0] == u'?' && bytes[0] != '?')) return -1;  // not one character of the set
  return PlatformFontGetCodePointGlyph(font, wide[0], format, metrics, buffer, bufferSize);
}

int PlatformFontGetCodePointGlyph(PlatformFont* font, uint32_t character, int format, PlatformGlyphMetrics* metrics,
                                  void* buffer, size_t bufferSize) {
  if (font == nullptr || metrics == nullptr || character > 0x10FFFFu) return -1;
  if (format != PlatformGlyph_Bitmap && format != PlatformGlyph_Gray4 && format != PlatformGlyph_Gray8) return -1;
  FT_Face face = font->Face;
  bool mono = format == PlatformGlyph_Bitmap;
  FT_Int32 flags = FT_LOAD_NO_BITMAP | (mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
  if (FT_Load_Char(face, character, flags) != 0) return -1;
  FT_GlyphSlot slot = face->glyph;
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    if (font->Slant) {
      FT_Matrix shear = {0x10000, 0x0366A, 0, 0x10000};  // about 12 degrees
      FT_Outline_Transform(&slot->outline, &shear);
    }
    if (font->Embolden) {
      FT_Outline_Embolden(&slot->outline, font->EmboldenStrength);
      slot->advance.x += font->EmboldenStrength;
    }
  }
  if (FT_Render_Glyph(slot, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0) return -1;
  const FT_Bitmap& bitmap = slot->bitmap;
  metrics->CellIncX = static_cast<int>((slot->advance.x + 32) >> 6);
  metrics->CellIncY = 0;
  if (bitmap.width == 0 || bitmap.rows == 0) {
    // No ink: a 1 x 1 box at the pen position and no bitmap bytes.
    metrics->BlackBoxX = metrics->BlackBoxY = 1;
    metrics->OriginX = 0;
    metrics->OriginY = font->Metrics.Ascent;
    return 0;
  }
  int width = static_cast<int>(bitmap.width), rows = static_cast<int>(bitmap.rows);
  metrics->BlackBoxX = width;
  metrics->BlackBoxY = rows;
  metrics->OriginX = slot->bitmap_left;
  metrics->OriginY = slot->bitmap_top;
  size_t rowBytes = mono ? static_cast<size_t>(width + 7) / 8 : static_cast<size_t>(width);
  size_t pitch = (rowBytes + 3) & ~size_t{3};
  size_t size = pitch * static_cast<size_t>(rows);
  if (size > 0x7FFFFFFFu) return -1;
  if (buffer == nullptr) return static_cast<int>(size);
  if (bufferSize < size) return -1;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  memset(out, 0, size);
  int top = format == PlatformGlyph_Gray4 ? 16 : 64;  // coverage 0..255 onto the levels
  for (int y = 0; y < rows; ++y) {
    const unsigned char* src = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
    unsigned char* dst = out + static_cast<size_t>(y) * pitch;
    if (mono) {
      memcpy(dst, src, rowBytes);
      continue;
    }
    for (int x = 0; x < width; ++x) dst[x] = static_cast<unsigned char>((src[x] * top + 127) / 255);
  }
  return static_cast<int>(size);
}
