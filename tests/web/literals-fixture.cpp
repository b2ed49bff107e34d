// Narrow literals of every kind the engine's sources hold, printed as bytes: built once with
// GCC's -fexec-charset=CP932 and once from the copy the browser build compiles, the two
// programs must print the same. Comments with "quotes" and 'apostrophes' and ケルバス stay.
#include <cstdio>
#include <cstring>

/* A block comment with "ＭＳ ゴシック" in it. */
static const char Plain[] = "ケルバスのルールと遊び方";
static const char Mixed[] = "EAT\t& BITE：%d\\n\"引用\"";
static const char Joined[] = "・・・" "ＭＳ Ｐゴシック" "\x41";
static const char Octal[] = "\101\102\103ア1";  // a digit right after a rewritten character
static const int Separated = 1'000'000;        // digit separators are no character literals
static const char Apostrophe = '\'';
static const char8_t Wide8[] = u8"メイリオ";     // UTF-8 whatever the rest is
static const char Raw[] = R"(plain "raw" \n)";
static const char16_t Wide16[] = u"全角";

static void Print(const char* name, const void* bytes, size_t size) {
  printf("%s:", name);
  for (size_t i = 0; i < size; ++i) printf(" %02x", static_cast<const unsigned char*>(bytes)[i]);
  printf("\n");
}

int main() {
  Print("plain", Plain, sizeof(Plain));
  Print("mixed", Mixed, sizeof(Mixed));
  Print("joined", Joined, sizeof(Joined));
  Print("octal", Octal, sizeof(Octal));
  Print("separated", &Separated, sizeof(Separated));
  Print("apostrophe", &Apostrophe, 1);
  Print("u8", Wide8, sizeof(Wide8));
  Print("raw", Raw, sizeof(Raw));
  Print("u16", Wide16, sizeof(Wide16));
  return 0;
}
