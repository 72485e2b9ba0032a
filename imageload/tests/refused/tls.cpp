// Thread-local data: the image has no thread-local storage of its own.
thread_local int calls;

extern "C" __attribute__((visibility("default"))) int f() { return ++calls; }
