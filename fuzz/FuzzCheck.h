#pragma once

#include <cstdio>
#include <cstdlib>

// A property that must hold for every input: report the line and let libFuzzer keep the input.
#define Check(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)
