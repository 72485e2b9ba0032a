// Binds a sound library, refused when the allowed list leaves it out.
#include <alsa/asoundlib.h>

extern "C" __attribute__((visibility("default"))) int f() { return snd_card_next(nullptr); }
