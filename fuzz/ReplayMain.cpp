// Runs a fuzz target over files, one input at a time as libFuzzer would: every file in the
// folders named on the command line, in name order. The first folder is the target's corpus
// and must hold inputs; the others (what a fuzzing run found) may be missing. A crash or a
// sanitizer report ends the run with the input's name printed before it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    std::string path = folder + "/" + entry->d_name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(path);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  uint8_t buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;) bytes->insert(bytes->end(), buffer, buffer + n);
  fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS [FOLDER...]\n", argv[0]);
    return 2;
  }
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> files = FilesIn(argv[i]);
    if (i == 1 && files.empty()) {
      fprintf(stderr, "the corpus %s holds no inputs\n", argv[i]);
      return 1;
    }
    for (const std::string& path : files) {
      std::vector<uint8_t> bytes;
      if (!ReadFile(path, &bytes)) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      printf("%s\n", path.c_str());
      fflush(stdout);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  printf("replayed %d inputs\n", replayed);
  return 0;
}
