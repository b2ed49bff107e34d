// ----------------------------------------------------------------------------
// The faces bundled with the page, found by family name for the font rasteriser (see
// fontconfig/fontconfig.h). The page's data holds the font files under /fonts; the engine's
// face names for Japanese text ("メイリオ", "ＭＳ ゴシック" and the rest) resolve to the
// gothic face there, as the desktop's alias table resolves them to IPAexGothic.
// ----------------------------------------------------------------------------
#include "fontconfig/fontconfig.h"

#include <cstring>
#include <new>

namespace {

struct BundledFace {
  const char* Family;
  const char* File;
  const char* const* Languages;  // what the face covers, as language tags
};

const char* const JapaneseAndLatin[] = {"ja", "en", nullptr};

// The first is the default face.
const BundledFace Faces[] = {
    {"IPAexGothic", "/fonts/ipaexg.ttf", JapaneseAndLatin},
};

constexpr int FamilyMax = 256;

}  // namespace

struct FcConfig {
  int Unused;
};

struct FcLangSet {
  const char* const* Languages;
};

// A request (the family asked for) or an answer (a bundled face).
struct FcPattern {
  char Family[FamilyMax];
  const BundledFace* Face;
  FcLangSet Langs;
};

int FcStrCmpIgnoreCase(const FcChar8* a, const FcChar8* b) {
  for (;; ++a, ++b) {
    int x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
    int y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

FcConfig* FcInitLoadConfigAndFonts() { return new (std::nothrow) FcConfig(); }

// The alias table names families that all resolve to the bundled face already.
FcBool FcConfigParseAndLoadFromMemory(FcConfig*, const FcChar8*, FcBool) { return FcTrue; }

void FcConfigDestroy(FcConfig* config) { delete config; }

FcBool FcConfigSubstitute(FcConfig*, FcPattern*, FcMatchKind) { return FcTrue; }

void FcDefaultSubstitute(FcPattern*) {}

FcPattern* FcPatternCreate() { return new (std::nothrow) FcPattern(); }

void FcPatternDestroy(FcPattern* pattern) { delete pattern; }

FcBool FcPatternAddString(FcPattern* pattern, const char* object, const FcChar8* value) {
  if (pattern == nullptr || value == nullptr) return FcFalse;
  // The first family asked for is the one looked for; languages and styles change nothing.
  if (strcmp(object, FC_FAMILY) == 0 && pattern->Family[0] == '\0') {
    size_t length = strlen(reinterpret_cast<const char*>(value));
    if (length >= sizeof(pattern->Family)) return FcFalse;
    memcpy(pattern->Family, value, length + 1);
  }
  return FcTrue;
}

FcBool FcPatternAddInteger(FcPattern* pattern, const char*, int) { return pattern != nullptr ? FcTrue : FcFalse; }

FcBool FcPatternAddBool(FcPattern* pattern, const char*, FcBool) { return pattern != nullptr ? FcTrue : FcFalse; }

FcPattern* FcFontMatch(FcConfig*, FcPattern* pattern, FcResult* result) {
  const BundledFace* face = &Faces[0];
  for (const BundledFace& candidate : Faces) {
    if (FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(candidate.Family),
                           reinterpret_cast<const FcChar8*>(pattern->Family)) == 0)
      face = &candidate;
  }
  FcPattern* match = FcPatternCreate();
  if (match == nullptr) {
    *result = FcResultOutOfMemory;
    return nullptr;
  }
  match->Face = face;
  match->Langs.Languages = face->Languages;
  *result = FcResultMatch;
  return match;
}

FcResult FcPatternGetString(const FcPattern* pattern, const char* object, int n, FcChar8** value) {
  if (pattern == nullptr || pattern->Face == nullptr || n != 0) return FcResultNoId;
  const char* text = strcmp(object, FC_FAMILY) == 0 ? pattern->Face->Family
                     : strcmp(object, FC_FILE) == 0 ? pattern->Face->File
                                                    : nullptr;
  if (text == nullptr) return FcResultNoMatch;
  *value = reinterpret_cast<FcChar8*>(const_cast<char*>(text));
  return FcResultMatch;
}

FcResult FcPatternGetInteger(const FcPattern* pattern, const char* object, int n, int* value) {
  if (pattern == nullptr || pattern->Face == nullptr || n != 0 || strcmp(object, FC_INDEX) != 0) return FcResultNoMatch;
  *value = 0;
  return FcResultMatch;
}

FcResult FcPatternGetLangSet(const FcPattern* pattern, const char* object, int n, FcLangSet** value) {
  if (pattern == nullptr || pattern->Face == nullptr || n != 0 || strcmp(object, FC_LANG) != 0) return FcResultNoMatch;
  *value = const_cast<FcLangSet*>(&pattern->Langs);
  return FcResultMatch;
}

FcLangResult FcLangSetHasLang(const FcLangSet* langs, const FcChar8* lang) {
  for (const char* const* tag = langs->Languages; *tag != nullptr; ++tag) {
    if (FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(*tag), lang) == 0) return FcLangEqual;
  }
  return FcLangDifferentLang;
}

// OpenType weights (100..900) on the scale the rasteriser compares with; only their order
// matters here.
double FcWeightFromOpenTypeDouble(double weight) { return weight; }
