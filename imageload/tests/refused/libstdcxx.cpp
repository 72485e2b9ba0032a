// The C++ run-time library is not among the libraries the image may bind.
int* kept;

extern "C" __attribute__((visibility("default"))) int f() {
    delete kept;
    kept = new int(3);
    return *kept;
}
