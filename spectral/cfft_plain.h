/* pocketfft's plain C interface: complex transforms of any length on
 * interleaved doubles, in place, unnormalised except for the factor fct.
 * Exported from libquenra.so as part of the FFT library's own interface. */
#ifndef QUENRA_SPECTRAL_CFFT_PLAIN_H
#define QUENRA_SPECTRAL_CFFT_PLAIN_H

#include <stddef.h>

#include "quenra/quenra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cfft_plan_i *cfft_plan;

/* NULL for length 0 or when memory runs out. */
QN_API cfft_plan make_cfft_plan(size_t length);
QN_API void destroy_cfft_plan(cfft_plan plan);
/* c holds length interleaved (re, im) pairs; the result is scaled by fct.
 * 0 on success, -1 when the transform's temporary memory is not available
 * (c is then unspecified). */
QN_API int cfft_forward(cfft_plan plan, double c[], double fct);
QN_API int cfft_backward(cfft_plan plan, double c[], double fct);

#ifdef __cplusplus
}
#endif

#endif /* QUENRA_SPECTRAL_CFFT_PLAIN_H */
