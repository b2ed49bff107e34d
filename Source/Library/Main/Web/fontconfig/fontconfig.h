// ----------------------------------------------------------------------------
// The face finder of the browser build, under the names of the face-matching calls the font
// rasteriser (Linux/PlatformFont.cpp) makes. A page has no font configuration to search: its
// faces are the font files bundled with it (WebFontFaces.cpp lists them), and every request
// is answered with one of them, the family asked for when it is bundled, else the default
// face, as a desktop answers with its fallback. Only what the rasteriser calls is here.
// ----------------------------------------------------------------------------
#pragma once

typedef unsigned char FcChar8;
typedef int FcBool;
#define FcFalse 0
#define FcTrue 1

#define FC_FAMILY "family"
#define FC_FILE "file"
#define FC_INDEX "index"
#define FC_LANG "lang"
#define FC_SCALABLE "scalable"
#define FC_SLANT "slant"
#define FC_WEIGHT "weight"
#define FC_SLANT_ROMAN 0
#define FC_SLANT_ITALIC 100

enum FcResult { FcResultMatch, FcResultNoMatch, FcResultTypeMismatch, FcResultNoId, FcResultOutOfMemory };
enum FcMatchKind { FcMatchPattern, FcMatchFont, FcMatchScan };
enum FcLangResult { FcLangEqual = 0, FcLangDifferentCountry = 1, FcLangDifferentLang = 2 };

struct FcConfig;
struct FcPattern;
struct FcLangSet;

FcConfig* FcInitLoadConfigAndFonts();
FcBool FcConfigParseAndLoadFromMemory(FcConfig* config, const FcChar8* buffer, FcBool complain);
void FcConfigDestroy(FcConfig* config);
FcBool FcConfigSubstitute(FcConfig* config, FcPattern* pattern, FcMatchKind kind);
void FcDefaultSubstitute(FcPattern* pattern);
FcPattern* FcFontMatch(FcConfig* config, FcPattern* pattern, FcResult* result);

FcPattern* FcPatternCreate();
void FcPatternDestroy(FcPattern* pattern);
FcBool FcPatternAddString(FcPattern* pattern, const char* object, const FcChar8* value);
FcBool FcPatternAddInteger(FcPattern* pattern, const char* object, int value);
FcBool FcPatternAddBool(FcPattern* pattern, const char* object, FcBool value);
FcResult FcPatternGetString(const FcPattern* pattern, const char* object, int n, FcChar8** value);
FcResult FcPatternGetInteger(const FcPattern* pattern, const char* object, int n, int* value);
FcResult FcPatternGetLangSet(const FcPattern* pattern, const char* object, int n, FcLangSet** value);
FcLangResult FcLangSetHasLang(const FcLangSet* langs, const FcChar8* lang);

int FcStrCmpIgnoreCase(const FcChar8* a, const FcChar8* b);
double FcWeightFromOpenTypeDouble(double weight);
