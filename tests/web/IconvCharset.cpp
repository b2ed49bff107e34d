// The desktop's iconv converter under the names the browser build gives it, for the tests
// that compare the two (the library keeps its own copy under the usual names).
#define PlatformWideToCodePage IconvWideToCodePage
#define PlatformCodePageToWide IconvCodePageToWide
#define PlatformCodePageToUtf8 IconvCodePageToUtf8
#define PlatformUtf8ToCodePage IconvUtf8ToCodePage
#include "Linux/PlatformCharset.cpp"
