/* Compiled as strict C11 to keep the public header usable from C hosts. */
#include <quenra/quenra.h>

int quenra_header_is_c11(void) {
  state_header_t h;
  lo_t lo;
  (void)h;
  (void)lo;
  return (int)sizeof(state_header_t) + ERR_INVAL;
}
