// The library a game links (libulmox.a) against the header it installs. This program links
// that library and no other part of the engine, with the address of every function and
// variable Ulmox.h declares (PublicApiTable.cpp, generated from the header): it links only
// when each one is defined and visible there. The library in turn may make nothing else
// global, or a game's own functions of the same names would clash with the engine's.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "PublicApiTable.h"

namespace {

std::set<std::string> DeclaredNames() {
  std::set<std::string> names;
  for (int i = 0; i < PublicApiFunctionCount; ++i) names.insert(PublicApiFunctions[i].Name);
  for (int i = 0; i < PublicApiVariableCount; ++i) names.insert(PublicApiVariables[i].Name);
  return names;
}

// The names of the archive's strong global definitions, demangled and without parameters.
// Weak definitions (the standard library's templates) may be repeated in a game freely.
bool ExportedNames(const char* archive, std::set<std::string>* names) {
  std::string command = std::string("nm -g --defined-only -C '") + archive + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type) || type.size() != 1 || !std::getline(fields >> std::ws, name)) continue;
    if (std::string("TDBRG").find(type[0]) == std::string::npos) continue;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.rfind("__odr_asan", 0) == 0) continue;  // the address sanitizer's marks of public variables
    size_t open = name.find('(');
    names->insert(open == std::string::npos ? name : name.substr(0, open));
  }
  return pclose(pipe) == 0;
}

}  // namespace

TEST(PublicApi, EveryDeclarationHasAnAddress) {
  ASSERT_GT(PublicApiFunctionCount, 0) << "the table read no function from Ulmox.h";
  for (int i = 0; i < PublicApiFunctionCount; ++i)
    EXPECT_NE(PublicApiFunctions[i].Address, nullptr) << PublicApiFunctions[i].Name;
  for (int i = 0; i < PublicApiVariableCount; ++i)
    EXPECT_NE(PublicApiVariables[i].Address, nullptr) << PublicApiVariables[i].Name;
}

TEST(PublicApi, TheGameLibraryMakesGlobalExactlyWhatTheHeaderDeclares) {
  std::set<std::string> exported;
  ASSERT_TRUE(ExportedNames(ULMOX_PUBLIC_LIBRARY, &exported)) << "nm could not read " << ULMOX_PUBLIC_LIBRARY;
  std::set<std::string> declared = DeclaredNames();
  for (const std::string& name : exported)
    EXPECT_TRUE(declared.count(name)) << name << " is global in libulmox.a but Ulmox.h does not declare it";
  for (const std::string& name : declared)
    EXPECT_TRUE(exported.count(name)) << name << " is declared in Ulmox.h but libulmox.a does not define it";
}
