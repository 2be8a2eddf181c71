/*
 * quenra: signal-processing core for software-defined radio.
 *
 * One flat C interface. Every stateful block is an opaque handle with the same
 * lifecycle: <block>_create checks its parameters and returns NULL (having
 * freed everything) when they are invalid or memory runs out; <block>_destroy
 * accepts NULL; <block>_reset returns to the freshly created state and keeps
 * the configuration; <block>_state_bytes / _get_state / _set_state snapshot
 * and restore the running state as a byte blob that opens with
 * state_header_t. A handle, with all it owns, is used by one thread at a time.
 *
 * Streaming calls take (handle, input, input count, output, output capacity)
 * and return the number of outputs written, never more than the capacity.
 * Counts always count samples (one complex pair is one sample). A call with
 * nothing to do (n_in or out_cap 0) writes nothing and returns 0.
 *
 * Sample processing is single precision with fixed operation orders, so
 * results are bit-exact across builds of this library on x86-64.
 */
#ifndef QUENRA_QUENRA_H
#define QUENRA_QUENRA_H

#include <stddef.h>
#include <stdint.h>

#if defined(QUENRA_BUILDING)
#define QN_API __attribute__((visibility("default")))
#else
#define QN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Shared definitions ================================================ */

/* The one error code: returned by int operations for a bad argument, handle
 * or blob. Count operations return 0 instead; creates return NULL. */
#define ERR_INVAL (-4)

/* Interleaved sample formats: real part first. Integer formats map full scale
 * to +-1.0 (ci16 scaled by 2^-15, ci8 by 2^-7). */
typedef struct cf32 { float re; float im; } cf32;
typedef struct cf64 { double re; double im; } cf64;
typedef struct ci16 { int16_t re; int16_t im; } ci16;
typedef struct ci8 { int8_t re; int8_t im; } ci8;

/* Every state blob opens with this 16-byte header, followed by the block's
 * payload at offset 16. Multi-byte fields are native little-endian. A blob is
 * accepted only when magic, version, format (1) and total_bytes (the
 * receiving block's state_bytes) all match; the reserved fields are ignored. */
typedef struct state_header_t {
  char magic[4];        /* block kind, e.g. "FIR_" */
  uint16_t version;     /* payload layout version */
  uint8_t format;       /* always 1 */
  uint8_t reserved0;    /* written as 0 */
  uint32_t total_bytes; /* whole blob: header, payload and nested blobs */
  uint32_t reserved1;   /* written as 0 */
} state_header_t;

/* ==== Numerically controlled oscillator (lo) ============================= */

/* The record is public so that lo_init can work on caller storage. */
typedef struct lo_t {
  uint32_t phase;     /* phase accumulator; 2^32 is one turn */
  uint32_t phase_inc; /* added per output sample */
  double norm_freq;   /* cycles per sample, exactly as last given (not reduced) */
} lo_t;

/* Process-wide sine table: entry i is sinf((float)i * 0x1.921fb6p-14f),
 * entry 0 is 0. Filled by the first lo_init; read-only afterwards. */
QN_API extern float lo_sin_lut[65536];

/* Fills the table on first use (thread-safe), then phase 0 at norm_freq.
 * Any frequency is accepted: it wraps modulo 1; NaN and infinities stop the
 * oscillator (step 0). */
QN_API void lo_init(lo_t *lo, double norm_freq);
QN_API lo_t *lo_create(double norm_freq);
QN_API void lo_destroy(lo_t *lo);
QN_API void lo_reset(lo_t *lo);
QN_API double lo_get_norm_freq(const lo_t *lo);
/* Phase-continuous retune: the phase is kept. */
QN_API void lo_set_norm_freq(lo_t *lo, double norm_freq);
QN_API uint32_t lo_get_phase(const lo_t *lo);
QN_API void lo_set_phase(lo_t *lo, uint32_t phase);
QN_API uint32_t lo_get_phase_inc(const lo_t *lo);
/* Writes min(n, out_cap) samples e^(+j*phase). */
QN_API size_t lo_steps(lo_t *lo, size_t n, cf32 *out, size_t out_cap);
/* As lo_steps; ctrl[k] (cycles per sample) is added to the step after output
 * k only, so it shapes output k+1 onward. The stored frequency is kept. */
QN_API size_t lo_steps_ctrl(lo_t *lo, const double *ctrl, size_t n, cf32 *out, size_t out_cap);
QN_API size_t lo_steps_max_out(void);
QN_API size_t lo_steps_ctrl_max_out(void);
/* Blob "LO__" v1: the phase only; the frequency is configuration. */
QN_API size_t lo_state_bytes(const lo_t *lo);
QN_API void lo_get_state(const lo_t *lo, void *blob);
QN_API int lo_set_state(lo_t *lo, const void *blob);

/* ==== FIR filter (fir) ==================================================== */

/* Direct-form filter with complex or real taps, one output per input:
 * y[i] = sum_j h[j] * x[i - j], tap 0 on the newest sample. Each product is
 * rounded to float32 separately and added in tap order. */
typedef struct fir_t fir_t;

/* Copies the taps. NULL for NULL taps, 0 taps or failed allocation. */
QN_API fir_t *fir_create(const cf32 *taps, size_t num_taps);
QN_API fir_t *fir_create_real(const float *taps, size_t num_taps);
QN_API void fir_destroy(fir_t *f);
/* Zeros the history; the taps are kept. */
QN_API void fir_reset(fir_t *f);
/* Filters n samples into out[0..n-1] (out must hold n; no capacity argument)
 * and returns n. Grows an internal work buffer to taps - 1 + n samples when a
 * call is larger than any before; returns 0 with the state unchanged for NULL
 * arguments, n = 0 or failed growth. in and out must not overlap. */
QN_API size_t fir_execute(fir_t *f, const cf32 *in, size_t n, cf32 *out);
/* 0: the output count equals the input count. */
QN_API size_t fir_execute_max_out(void);
QN_API size_t fir_get_num_taps(const fir_t *f);
QN_API int fir_get_is_real(const fir_t *f);
/* Sum of the real taps (or of the real parts of complex taps), in double. */
QN_API double fir_dc_gain(const fir_t *f);
/* Blob "FIR_" v1: the taps - 1 history samples, oldest first. */
QN_API size_t fir_state_bytes(const fir_t *f);
QN_API void fir_get_state(const fir_t *f, void *blob);
QN_API int fir_set_state(fir_t *f, const void *blob);

/* ==== Kaiser design and windows =========================================== */

QN_API double kaiser_beta(double atten_db);
QN_API uint32_t kaiser_num_taps(int phases, double atten_db, double f_pass, double f_stop);
QN_API double kaiser_beta_for_sidelobe(double sidelobe_db);
/* Symmetric windows (w[0] == w[n-1]); n = 0 writes nothing, n = 1 writes 1. */
QN_API void kaiser_window(float *w, size_t n, float beta);
QN_API void hann_window(float *w, size_t n);
QN_API void blackman_harris_window(float *w, size_t n);
/* n * sum(w^2) / sum(w)^2 in FFT bins; 0 for n = 0. */
QN_API float kaiser_enbw(const float *w, size_t n);

/* ==== Polyphase resampler (resamp) ======================================== */
/* ==== Half-band decimator (hbdecim) ======================================= */
/* ==== CIC decimator (cic) and compensation design (ciccompmf) ============= */
/* ==== Real-to-complex half-band decimator (hbdecim_r2c) =================== */
/* ==== Telemetry probe ring (qn_tlm) ======================================= */
/* ==== Automatic gain control (agc) ======================================== */
/* ==== Rate converter (RateConverter) ====================================== */
/* ==== Digital down-converter (ddc) ======================================== */
/* ==== FFT front end (fft, pocketfft) ====================================== */
/* ==== Trace averager (acc_trace) ========================================== */
/* ==== PSD estimator and measurements (psd) ================================ */
/* ==== Spectrum analyser core (specan) ===================================== */

#ifdef __cplusplus
}
#endif

#endif /* QUENRA_QUENRA_H */
