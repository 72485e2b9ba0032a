// A static object with a constructor: the image runs no initialisers.
#include <stdlib.h>

struct Counter {
    Counter() : n(rand()) {}
    int n;
};
Counter counter;

extern "C" __attribute__((visibility("default"))) int f() { return counter.n; }
