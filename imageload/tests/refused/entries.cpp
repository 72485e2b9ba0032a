// Two entry points: one taking two arguments.
namespace probe {
__attribute__((visibility("default"))) int f() { return 0; }
__attribute__((visibility("default"))) int g(int a, int b) { return a + b; }
}  // namespace probe
