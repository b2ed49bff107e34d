// Ulmox.h on its own, as a C++11 program includes it: it must compile first, with no other
// header before it, under -std=c++11 -Wall -Wextra -pedantic -Werror.
#include "Ulmox.h"
