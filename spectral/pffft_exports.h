/* Forced into pffft.c ahead of its own include of pffft.h: the functions its
 * header declares are exported from libquenra.so, its internals stay hidden. */
#pragma GCC visibility push(default)
#include "pffft.h"
#pragma GCC visibility pop
