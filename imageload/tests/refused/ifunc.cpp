// An indirect function needs a relocation kind the loader does not apply.
static int plain() { return 1; }
extern "C" int (*chooseTarget())() { return plain; }
extern "C" int target() __attribute__((ifunc("chooseTarget")));
int (*volatile chosen)() = target;

extern "C" __attribute__((visibility("default"))) int f() { return chosen(); }
