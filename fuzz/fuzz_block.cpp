// Decodes any bytes as a block, and checks that whatever is encoded decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UmArchive_.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t declared = DecodeUmaBlock(data, size, nullptr, 0);
  if (declared >= 0 && declared <= (1 << 22)) {
    // An output of exactly the declared size, so any write past it is caught.
    std::vector<uint8_t> out(static_cast<size_t>(declared));
    int64_t n = DecodeUmaBlock(data, size, out.data(), out.size());
    if (n >= 0 && n != declared) abort();
  }
  std::vector<uint8_t> block(UmaBlockBound(size));
  int64_t packed = EncodeUmaBlock(data, size, block.data(), block.size());
  if (packed < 0) abort();
  std::vector<uint8_t> back(size);
  if (DecodeUmaBlock(block.data(), static_cast<size_t>(packed), back.data(), back.size()) != static_cast<int64_t>(size)) abort();
  if (size > 0 && memcmp(back.data(), data, size) != 0) abort();
  return 0;
}
