// The table that cmake/PublicApiTable.cmake writes from Ulmox.h: each declared function and
// variable with its address, as the program that holds the table linked it.
#pragma once

struct PublicApiFunction {
  const char* Name;
  void (*Address)();
};

struct PublicApiVariable {
  const char* Name;
  const void* Address;
};

extern const PublicApiFunction PublicApiFunctions[];
extern const int PublicApiFunctionCount;
extern const PublicApiVariable PublicApiVariables[];  // ends with a null entry
extern const int PublicApiVariableCount;
