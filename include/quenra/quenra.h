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
 * NULL, the same in every family: a NULL handle, or a NULL array that a call
 * would read or write (its count or capacity above 0), makes the call do
 * nothing at all. Count operations then return 0, int operations ERR_INVAL,
 * queries 0 (flags, values, sizes, labels) or NULL (text), measurements
 * their neutral value (0, or -200 dB for a band power), and void
 * operations return without effect; a NULL blob is refused by _set_state
 * and left unwritten by _get_state. A NULL array whose count or capacity is
 * 0 is an empty call, as always (a block that consumes input with out_cap 0
 * still does so with a NULL output). Creates given a NULL array they need
 * return NULL; destroy accepts NULL.
 *
 * A refused blob changes nothing: _set_state checks the whole nested blob
 * (every child's header and payload) before it restores any part, so a
 * composite is never left half-restored.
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

/* The library's release as "major.minor.patch" (e.g. "0.1.0"), the number
 * that pkg-config, the Python package's __version__ and quenra-specan
 * --version report. Before 1.0 the soname carries major.minor.
 * @return a static NUL-terminated string; never NULL. */
QN_API const char *quenra_version(void);

/* Interleaved sample formats: real part first. Integer formats map full scale
 * to +-1.0 (ci16 scaled by 2^-15, ci8 by 2^-7). */
typedef struct cf32 { float re; /* real part */ float im; /* imaginary part */ } cf32;
/* Double-precision complex sample. */
typedef struct cf64 { double re; /* real part */ double im; /* imaginary part */ } cf64;
/* 16-bit complex sample: full scale 2^15. */
typedef struct ci16 { int16_t re; /* real part */ int16_t im; /* imaginary part */ } ci16;
/* 8-bit complex sample: full scale 2^7. */
typedef struct ci8 { int8_t re; /* real part */ int8_t im; /* imaginary part */ } ci8;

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
 * oscillator (step 0).
 * @param norm_freq cycles per sample; any value, taken modulo 1 */
QN_API void lo_init(lo_t *lo, double norm_freq);
/* A new oscillator on the heap, set up as lo_init does.
 * @param norm_freq cycles per sample, as for lo_init */
QN_API lo_t *lo_create(double norm_freq);
QN_API void lo_destroy(lo_t *lo);
QN_API void lo_reset(lo_t *lo);
/* @return the frequency in cycles per sample, exactly as last given */
QN_API double lo_get_norm_freq(const lo_t *lo);
/* Phase-continuous retune: the phase is kept.
 * @param norm_freq the new frequency, cycles per sample (as for lo_init) */
QN_API void lo_set_norm_freq(lo_t *lo, double norm_freq);
/* @return the phase accumulator (2^32 is one turn) */
QN_API uint32_t lo_get_phase(const lo_t *lo);
/* Sets the phase accumulator; the frequency is kept.
 * @param phase the new phase, 2^32 being one turn */
QN_API void lo_set_phase(lo_t *lo, uint32_t phase);
/* @return the phase step added per output sample (2^32 is one turn) */
QN_API uint32_t lo_get_phase_inc(const lo_t *lo);
/* Writes min(n, out_cap) samples e^(+j*phase).
 * @param n samples wanted */
QN_API size_t lo_steps(lo_t *lo, size_t n, cf32 *out, size_t out_cap);
/* As lo_steps; ctrl[k] (cycles per sample) is added to the step after output
 * k only, so it shapes output k+1 onward. The stored frequency is kept.
 * @param ctrl n frequency offsets, cycles per sample
 * @param n samples wanted */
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

/* Copies the taps. NULL for NULL taps, 0 taps or failed allocation.
 * @param taps the complex (fir_create) or real (fir_create_real) taps, tap 0 first
 * @param num_taps number of taps */
QN_API fir_t *fir_create(const cf32 *taps, size_t num_taps);
QN_API fir_t *fir_create_real(const float *taps, size_t num_taps);
QN_API void fir_destroy(fir_t *f);
/* Zeros the history; the taps are kept. */
QN_API void fir_reset(fir_t *f);
/* Filters n samples into out[0..n-1] (out must hold n; no capacity argument)
 * and returns n. Grows an internal work buffer to taps - 1 + n samples when a
 * call is larger than any before; returns 0 with the state unchanged for NULL
 * arguments, n = 0 or failed growth. The input is copied before any output
 * is written, so in == out (in place) is allowed; other overlaps are not.
 * @param in n input samples
 * @param n number of samples in and out
 * @param out room for n output samples (may be in)
 * @return n, or 0 as described */
QN_API size_t fir_execute(fir_t *f, const cf32 *in, size_t n, cf32 *out);
/* 0: the output count equals the input count. */
QN_API size_t fir_execute_max_out(void);
/* @return the number of taps */
QN_API size_t fir_get_num_taps(const fir_t *f);
/* @return 1 for real taps, 0 for complex taps */
QN_API int fir_get_is_real(const fir_t *f);
/* Sum of the real taps (or of the real parts of complex taps), in double.
 * @return the DC gain (linear) */
QN_API double fir_dc_gain(const fir_t *f);
/* Blob "FIR_" v1: the taps - 1 history samples, oldest first. */
QN_API size_t fir_state_bytes(const fir_t *f);
QN_API void fir_get_state(const fir_t *f, void *blob);
QN_API int fir_set_state(fir_t *f, const void *blob);

/* ==== Kaiser design and windows =========================================== */

/* Kaiser's estimate of the window shape for a stopband attenuation.
 * @param atten_db stopband attenuation, dB (below 21 dB gives 0)
 * @return the Kaiser beta */
QN_API double kaiser_beta(double atten_db);
/* Kaiser's length estimate for a polyphase low-pass filter.
 * @param phases number of polyphase rows L (0 or less gives 0)
 * @param atten_db stopband attenuation, dB (8 or more)
 * @param f_pass passband edge, cycles per sample at the filter's rate
 * @param f_stop stopband edge, cycles per sample (above f_pass)
 * @return taps per phase */
QN_API uint32_t kaiser_num_taps(int phases, double atten_db, double f_pass, double f_stop);
/* Kaiser-Schafer estimate of beta for a window sidelobe level.
 * @param sidelobe_db sidelobe attenuation, dB (13.26 or less gives 0)
 * @return the Kaiser beta */
QN_API double kaiser_beta_for_sidelobe(double sidelobe_db);
/* Symmetric windows (w[0] == w[n-1]); n = 0 writes nothing, n = 1 writes 1. */
/* w[i] = I0(beta sqrt(1 - t^2)) / I0(beta), t from -1 to 1, from a 40-term
 * Bessel series; where 40 terms fall short of float precision (|beta| above
 * about 42) the ratio comes from exponentially scaled Bessel values, so every
 * finite or infinite beta gives a finite window that tends to the centre
 * sample alone (all zeros for even n) as |beta| grows. NaN gives NaN.
 * @param w destination for n coefficients
 * @param n window length
 * @param beta Kaiser shape (kaiser_window only) */
QN_API void kaiser_window(float *w, size_t n, float beta);
/* Symmetric Hann window of n points (as kaiser_window).
 * @param w destination for n coefficients
 * @param n window length */
QN_API void hann_window(float *w, size_t n);
/* Symmetric 4-term Blackman-Harris window of n points (as kaiser_window).
 * @param w destination for n coefficients
 * @param n window length */
QN_API void blackman_harris_window(float *w, size_t n);
/* n * sum(w^2) / sum(w)^2 in FFT bins; 0 for n = 0.
 * @param w the window's n coefficients
 * @param n window length
 * @return the equivalent noise bandwidth, FFT bins */
QN_API float kaiser_enbw(const float *w, size_t n);

/* ==== Polyphase resampler (resamp) ======================================== */

/* Changes the rate of a cf32 stream by any ratio (rate = outputs per input)
 * with a polyphase bank of P rows x T taps. A 32-bit phase accumulator
 * (2^32 = one input sample) picks the row from its top bits; rows are not
 * interpolated. resamp_execute runs in direct (interpolating) form when the
 * rate is >= 1 and in transposed (decimating) form below 1; the transposed
 * form scales its input by the rate (as float32) so the DC gain stays near
 * the bank's. The direct forms (resamp_execute at rate >= 1,
 * resamp_interp_fill, the controlled form) share one input history; each
 * output is formed before the input that follows it enters that history.
 * Inputs that do not fit out_cap are dropped. in and out must not overlap. */
typedef struct resamp_t resamp_t;

/* Designs the standard bank (4096 phases x 19 taps, a Kaiser-windowed
 * half-sample sinc, each row summing to about 1). rate must be 0 or lie in
 * [2^-32, 2^32]; rate exactly 1 gives one output per input through a fixed
 * row; rate 0 runs the transposed form with step 0 and input gain 0: one
 * output per input, every output zero. NULL for any other rate (negative,
 * NaN, infinite, or so far out that the phase step would truncate to 0) and
 * on allocation failure.
 * @param rate outputs per input */
QN_API resamp_t *resamp_create(double rate);
/* Copies a caller's row-major bank: bank[p * T + t] is tap t of row p. NULL
 * unless P is a power of two no larger than 2^32, T >= 1, bank is non-NULL
 * and 0 < rate <= 2^32, or when the state blob would exceed 2^32 - 1 bytes, or an
 * allocation fails.
 * @param num_phases rows P of the bank
 * @param num_taps taps T per row
 * @param bank P * T floats, row-major
 * @param rate outputs per input */
QN_API resamp_t *resamp_create_custom(size_t num_phases, size_t num_taps, const float *bank, double rate);
QN_API void resamp_destroy(resamp_t *r);
/* Zeros the accumulators, the controlled form's counters, the history and
 * the transposed form's partial sums; rate and bank are kept. */
QN_API void resamp_reset(resamp_t *r);
/* @return the rate, outputs per input, as last set */
QN_API double resamp_get_rate(const resamp_t *r);
/* Sets the rate (and with it the form and the phase step) without touching
 * any history or accumulator; the controlled form's spacing follows too.
 * @param rate outputs per input */
QN_API void resamp_set_rate(resamp_t *r, double rate);
/* @return the number of bank rows P */
QN_API size_t resamp_get_num_phases(const resamp_t *r);
/* @return the taps per row T */
QN_API size_t resamp_get_num_taps(const resamp_t *r);
/* ((P * T) / 2) / P + 1 input samples (integer halving): 10.5 for the
 * standard bank.
 * @return the group delay, input samples */
QN_API double resamp_get_delay(const resamp_t *r);
/* Sum of row 0's taps, in double.
 * @return the DC gain of row 0 (linear) */
QN_API double resamp_dc_gain(const resamp_t *r);
/* The controlled form's fractional output position, in [0, 1) input samples.
 * @return the position, input samples */
QN_API double resamp_get_ctrl_acc(const resamp_t *r);
/* About n_in * rate outputs; returns the number written (at most out_cap). */
QN_API size_t resamp_execute(resamp_t *r, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap);
/* Controlled direct form, one input per call: the output spacing for x is
 * 1 / (rate + ctrl) input samples (one output per million inputs when
 * rate + ctrl <= 1e-6). Writes the outputs due before x, then stores x, and
 * returns their number. When out_cap runs out the remaining outputs are owed
 * and come on the next call with room (out_cap 0 stores x and owes its step).
 * @param x the input sample
 * @param ctrl rate offset added to the rate for this sample (outputs per input) */
QN_API size_t resamp_execute_ctrl_push(resamp_t *r, cf32 *out, size_t out_cap, cf32 x, double ctrl);
/* The push form over in[i], ctrl[i] while i < n_in and fewer than out_cap
 * outputs were written; inputs left when the capacity is used up are not
 * stored. Returns the total written.
 * @param ctrl n_in rate offsets, one per input (outputs per input) */
QN_API size_t resamp_execute_ctrl(resamp_t *r, const cf32 *in, const double *ctrl, size_t n_in, cf32 *out,
                                  size_t out_cap);
/* Inputs that resamp_interp_fill will take for n_out outputs (saturates at
 * SIZE_MAX).
 * @param n_out outputs wanted
 * @return inputs needed */
QN_API size_t resamp_interp_inputs_needed(const resamp_t *r, size_t n_out);
/* Writes exactly n_out outputs in direct form (whatever the rate), taking
 * resamp_interp_inputs_needed(n_out) samples from in (which must hold them);
 * returns the number taken.
 * @param in the input samples it needs
 * @param out room for n_out samples
 * @param n_out outputs to write
 * @return the number of inputs taken */
QN_API size_t resamp_interp_fill(resamp_t *r, const cf32 *in, cf32 *out, size_t n_out);
/* Blob "RSMP" v2: accumulators, counters, the history (ring of R = the
 * smallest power of two >= T, stored twice) and the transposed partial sums:
 * 40 + 16 R + 8 T (+ 8 (T - 1) when T > 1) bytes, 848 for the standard bank.
 * A blob fits any resampler with the same R and T; one whose ring position
 * is not below R, or whose controlled-form countdown exceeds 1000001 inputs
 * (more than the slowest spacing), is refused. */
QN_API size_t resamp_state_bytes(const resamp_t *r);
QN_API void resamp_get_state(const resamp_t *r, void *blob);
QN_API int resamp_set_state(resamp_t *r, const void *blob);

/* ==== Half-band decimator (hbdecim) ======================================= */

/* Halves the rate of a cf32 stream with a half-band filter computing only
 * the kept outputs. The caller gives the n taps v of the non-trivial branch;
 * the centre tap is 0.5 and the other taps are zero. Output m, from input
 * pair (x[2m], x[2m+1]), is for odd n
 *   0.5 x[2m-n+1] + sum_{i<n/2} 0.5 v[i] (x[2m-1-2i] + x[2m-2n+3+2i])
 * and for even n
 *   0.5 x[2m-n+1] + sum_{i<n/2} 0.5 v[i] (x[2m-2i] + x[2m-2n+2+2i]),
 * the pair sums formed first and accumulated in increasing i in float32.
 * Only v[0 .. n/2 - 1] are read. Pairing runs on across calls: a lone last
 * sample waits for its partner. in and out must not overlap. */
typedef struct hbdecim_t hbdecim_t;

/* Copies v[0 .. n-1] times 0.5. NULL for n = 0, NULL v, a state blob over
 * 2^32 - 1 bytes, or failed allocation.
 * @param n number of branch taps
 * @param v the branch taps */
QN_API hbdecim_t *hbdecim_create(size_t n, const float *v);
QN_API void hbdecim_destroy(hbdecim_t *h);
/* Clears the histories and any pending sample; the taps are kept. */
QN_API void hbdecim_reset(hbdecim_t *h);
/* floor((n_in + pending) / 2) outputs when out_cap allows (n_in / 2 + 1
 * always suffices); when out_cap stops it, the next input waits and the rest
 * of the call is dropped. */
QN_API size_t hbdecim_execute(hbdecim_t *h, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap);
/* Always 0.5.
 * @return 0.5 (outputs per input) */
QN_API double hbdecim_get_rate(const hbdecim_t *h);
/* @return the branch tap count n */
QN_API size_t hbdecim_get_num_taps(const hbdecim_t *h);
/* 0.5 + sum of 2 * 0.5 v[i] over the read taps, in double.
 * @return the DC gain (linear) */
QN_API double hbdecim_dc_gain(const hbdecim_t *h);
/* Blob "HBDC" v1: positions, pending sample and both histories:
 * 44 + 32 R bytes with R the smallest power of two >= n (1068 for n = 19).
 * Restored positions are brought into range before use. */
QN_API size_t hbdecim_state_bytes(const hbdecim_t *h);
QN_API void hbdecim_get_state(const hbdecim_t *h, void *blob);
QN_API int hbdecim_set_state(hbdecim_t *h, const void *blob);

/* ==== CIC decimator (cic) and compensation design (ciccompmf) ============= */

/* Fourth-order CIC decimator by a power of two R in 2 .. 2048, in exact
 * 64-bit integer arithmetic. Each input component is quantised to a 16-bit
 * offset-binary code: trunc(v * 16384) + 32768, saturating at 65535 above
 * 32767/16384 and at 0 below -2.0 (-2.0 itself is in range); an out-of-range
 * or NaN component (NaN gives the zero code) sets the sticky clipped flag.
 * Outputs are (code - 32768) * 2^-14: DC gain exactly 1. One output per R
 * inputs, the first with the R-th input after create or reset; block
 * boundaries do not matter. */
typedef struct cic_t cic_t;

/* NULL unless R is a power of two in 2 .. 2048, or on allocation failure.
 * @param R the decimation factor */
QN_API cic_t *cic_create(unsigned R);
QN_API void cic_destroy(cic_t *c);
/* Clears integrators, combs, the input phase and the clipped flag. */
QN_API void cic_reset(cic_t *c);
/* A valid R is set and the block reset; an invalid R changes nothing.
 * @param R the new decimation factor */
QN_API void cic_reconfigure(cic_t *c, unsigned R);
/* (R^2)^2 / 2^(4 log2 R): 1.0 for every valid R.
 * @return the DC gain (linear), 1.0 */
QN_API double cic_dc_gain(const cic_t *c);
/* 0: n_in outputs always suffice. */
QN_API size_t cic_decimate_max_out(void);
/* Consumes all n_in inputs even when out_cap is short (or 0): outputs past
 * out_cap are dropped but the filter state advances as with room. Returns
 * the outputs written. in and out may be the same array. */
QN_API size_t cic_decimate(cic_t *c, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap);
/* Blob "CIC_" v2, 149 bytes: integrators, combs, phase and clipped flag.
 * R is configuration: a blob restores into a block with the same R. */
QN_API size_t cic_state_bytes(const cic_t *c);
QN_API void cic_get_state(const cic_t *c, void *blob);
QN_API int cic_set_state(cic_t *c, const void *blob);

/* Designs num_taps symmetric taps (summing to 1) of a FIR that runs at a CIC's
 * output rate and flattens the droop of an order-N, factor-R CIC near DC,
 * from the droop's series expansion (closed form, no allocation). One tap
 * gives [1]; more than 19 (odd) or 18 (even) taps give all zeros; 0 writes
 * nothing. NULL taps does nothing.
 * @param taps destination for num_taps taps
 * @param order CIC order N
 * @param R CIC decimation factor
 * @param num_taps taps to design */
QN_API void ciccompmf(double *taps, unsigned order, unsigned R, unsigned num_taps);

/* ==== Real-to-complex half-band decimator (hbdecim_r2c) =================== */

/* Turns a real f32 stream at fs into a cf32 stream at fs/2: the band around
 * +fs/4 moves to DC, is low-pass filtered by a half-band filter and every
 * second sample is kept, in one pass. The caller gives the n taps h at odd
 * distance from the centre: with g a half-band low-pass of length 2n - 1
 * (centre 0.5, zero taps at even distance), h[k] = 2 g[2k] for even n and
 * 2 g[2k + 1] for odd n. A real tone at fs/4 + d then comes out as a complex
 * tone of unit amplitude at +d; the band around -fs/4 is suppressed. Only
 * h[0 .. n/2 - 1] are read. Each folded sum keeps four partial sums over the
 * pairs k = 0, 1, 2, 3 (mod 4) of the first 4 floor(K/4) pairs, combined as
 * (s0 + s2) + (s1 + s3), then adds the remaining pairs in order, in float32.
 * Pairing runs on across calls: a lone last sample waits for its partner. */
typedef struct hbdecim_r2c_t hbdecim_r2c_t;

/* NULL for n = 0, NULL taps, a state blob over 2^32 - 1 bytes, or failed
 * allocation.
 * @param n number of taps
 * @param taps the taps h */
QN_API hbdecim_r2c_t *hbdecim_r2c_create(size_t n, const float *taps);
QN_API void hbdecim_r2c_destroy(hbdecim_r2c_t *h);
/* Clears the histories, the pending sample and the output sign. */
QN_API void hbdecim_r2c_reset(hbdecim_r2c_t *h);
/* At most (n_in + pending) / 2 outputs. When out_cap stops the call, the
 * next sample waits and the rest of the call is dropped. */
QN_API size_t hbdecim_r2c_execute(hbdecim_r2c_t *h, const float *in, size_t n_in, cf32 *out, size_t out_cap);
/* Always 0.5.
 * @return 0.5 (outputs per input) */
QN_API double hbdecim_r2c_get_rate(const hbdecim_r2c_t *h);
/* @return the tap count n */
QN_API size_t hbdecim_r2c_get_num_taps(const hbdecim_r2c_t *h);
/* Blob "HBR2" v1: 44 + 16 L bytes with L the smallest power of two >= n
 * (76 for n = 2, 172 for n = 7 or 8, 300 for n = 11). Restored positions are
 * brought into range before use. */
QN_API size_t hbdecim_r2c_state_bytes(const hbdecim_r2c_t *h);
QN_API void hbdecim_r2c_get_state(const hbdecim_r2c_t *h, void *blob);
QN_API int hbdecim_r2c_set_state(hbdecim_r2c_t *h, const void *blob);

/* ==== Telemetry probe ring (qn_tlm) ======================================= */

/* Named probes publishing 16-byte records into a single-producer,
 * single-consumer ring held in an anonymous memory file ("qn_shm") that is
 * mapped twice back to back, so any run of waiting records is contiguous and a
 * drain is one copy. One thread at a time emits (the thread running the
 * publishing blocks, or the host via qn_tlm_emit_checked); one other thread at
 * a time may call qn_tlm_avail, qn_tlm_read, qn_tlm_dropped and qn_tlm_stats.
 * Registration, decimation changes, resize and destroy must not overlap
 * emission or reading. The ring is owned by the host: blocks only hold a
 * pointer to it while attached, so detach them before destroying it.
 * The records and the ring's indexes are shared memory: a process forked
 * after qn_tlm_create may be the one reader, calling qn_tlm_avail,
 * qn_tlm_read and qn_tlm_dropped on its copy of the handle while the parent
 * emits. Its copy of the probe table (names, ids, emitted counts) is the one
 * of the fork, and the parent must not resize the ring while it reads. */
typedef struct qn_tlm_record_t {
  uint64_t stamp; /* the handle's stamp at emission (0: nothing sets it) */
  float value;    /* the emitted value */
  uint16_t probe; /* probe id */
  uint16_t zero;  /* always 0 */
} qn_tlm_record_t;

/* The ring's counters, as qn_tlm_stats reports them. */
typedef struct qn_tlm_stats_t {
  uint64_t dropped;  /* records lost because the ring was full */
  uint64_t emitted;  /* records written, summed over the registered probes */
  uint64_t capacity; /* ring capacity in records */
  uint64_t probes;   /* registered probes */
} qn_tlm_stats_t;

/* The ring (qn_tlm_create). */
typedef struct qn_tlm_t qn_tlm_t;

/* capacity: a power of two, raised until the ring fills at least one page
 * (256 records with 4 KiB pages). NULL for 0, a non-power of two, a capacity
 * above SIZE_MAX / 32, or when a system call or allocation fails.
 * @param capacity requested capacity, records */
QN_API qn_tlm_t *qn_tlm_create(size_t capacity);
QN_API void qn_tlm_destroy(qn_tlm_t *t);
/* Registers name (at most 31 characters) with a decimation (emit every
 * decim-th attempt; a negative int becomes a very large unsigned decimation)
 * and returns its id 0..63, given out in registration order. A name already
 * registered keeps its id and only takes the new decimation. The first attempt
 * after registration or a decimation change goes through. ERR_INVAL for a NULL
 * handle or name, decim 0, a name of 32 characters or more, or 64 probes.
 * @param name the probe's name
 * @param decim emit every decim-th attempt
 * @return the probe id, or ERR_INVAL */
QN_API int qn_tlm_probe(qn_tlm_t *t, const char *name, int decim);
/* Id of a registered name (exact, case-sensitive), else ERR_INVAL.
 * @param name the probe's name
 * @return the probe id, or ERR_INVAL */
QN_API int qn_tlm_probe_id(const qn_tlm_t *t, const char *name);
/* Sets the decimation of a registered probe (as qn_tlm_probe).
 * @param name the probe's name
 * @param decim emit every decim-th attempt
 * @return 0, or ERR_INVAL for a NULL handle or name, decim 0 or an unregistered name */
QN_API int qn_tlm_set_decim(qn_tlm_t *t, const char *name, int decim);
/* One emission attempt from the host: value rounded to float32. ERR_INVAL for
 * a NULL handle or an unregistered id; 0 otherwise, also when the attempt is
 * decimated away or the record is dropped because the ring is full.
 * @param probe the probe id
 * @param value the value to publish
 * @return 0, or ERR_INVAL */
QN_API int qn_tlm_emit_checked(qn_tlm_t *t, unsigned probe, double value);
/* Name stored in the handle, or NULL for an unregistered id.
 * @param probe the probe id
 * @return the name, or NULL */
QN_API const char *qn_tlm_probe_name(const qn_tlm_t *t, int probe);
/* @return the number of registered probes (0 for NULL) */
QN_API int qn_tlm_probe_count(const qn_tlm_t *t);
/* index when index < probe count, else ERR_INVAL: enumerates ids.
 * @param index position in registration order
 * @return the id, or ERR_INVAL */
QN_API int qn_tlm_probe_id_at(const qn_tlm_t *t, size_t index);
/* @return the ring's capacity in records (0 for NULL) */
QN_API size_t qn_tlm_capacity(const qn_tlm_t *t);
/* Records that n rounds produce when every probe emits once per round:
 * n * probe count, SIZE_MAX when that overflows, 0 without probes.
 * @param n rounds
 * @return the record count */
QN_API size_t qn_tlm_block_bound(const qn_tlm_t *t, size_t n);
/* Records waiting to be read (never more than the capacity).
 * @return the number of records waiting (0 for NULL) */
QN_API size_t qn_tlm_avail(const qn_tlm_t *t);
QN_API size_t qn_tlm_read_max_out(const qn_tlm_t *t);
/* Copies min(max_n (0: all), waiting, out_cap) records in emission order and
 * consumes them. 0 for a NULL handle or out.
 * @param max_n most records to take; 0 takes all that wait
 * @param out destination with room for out_cap records
 * @param out_cap capacity of out, records
 * @return the number of records copied */
QN_API size_t qn_tlm_read(qn_tlm_t *t, size_t max_n, qn_tlm_record_t *out, size_t out_cap);
/* Grows to the smallest power of two >= min_capacity (at least one page).
 * 0 and no change when the ring is already large enough. A new ring discards
 * the waiting records and zeroes the indexes and the drop count; the probes
 * and their emitted counts stay. ERR_INVAL, old ring untouched, for a NULL
 * handle, min_capacity above SIZE_MAX / 32 or a failed system call.
 * @param min_capacity capacity wanted, records
 * @return 0, or ERR_INVAL */
QN_API int qn_tlm_resize(qn_tlm_t *t, size_t min_capacity);
/* @return records lost because the ring was full (0 for NULL) */
QN_API uint64_t qn_tlm_dropped(const qn_tlm_t *t);
/* Records this probe has written (0 for an unregistered id).
 * @param probe the probe id
 * @return the record count */
QN_API uint64_t qn_tlm_emitted(const qn_tlm_t *t, int probe);
/* All zero for NULL.
 * @return the statistics record */
QN_API qn_tlm_stats_t qn_tlm_stats(const qn_tlm_t *t);
/* counts[id] = records of probe id, for id < n_counts; others ignored.
 * @param recs records, as qn_tlm_read wrote them
 * @param n number of records
 * @param counts n_counts counters, overwritten
 * @param n_counts number of counters */
QN_API void qn_tlm_demux_counts(const qn_tlm_record_t *recs, size_t n, uint64_t *counts, size_t n_counts);
/* Splits records per probe id < min(n_probes, 64), in order: values[id] and
 * stamps[id] (either array, or any entry, may be NULL) receive at most
 * caps[id] entries; records of other ids or beyond a cap are skipped.
 * @param recs records, as qn_tlm_read wrote them
 * @param n number of records
 * @param values per probe id, a destination for values (or NULL)
 * @param stamps per probe id, a destination for stamps (or NULL)
 * @param caps per probe id, the room in values[id] and stamps[id]
 * @param n_probes entries in values, stamps and caps */
QN_API void qn_tlm_demux(const qn_tlm_record_t *recs, size_t n, float **values, uint64_t **stamps,
                         const size_t *caps, size_t n_probes);

/* ==== Automatic gain control (agc) ======================================== */

/* Feedback levelling of a cf32 stream in dB: multiply by the gain, measure the
 * smoothed mean power of the gained signal, integrate (ref_db - level_db) into
 * the gain, clamp each output component (by default to +-999451.5: 120 dB by
 * the AGC's own fast power of ten). Levels follow two fast exp/log
 * approximations that are part of the definition, not exact logarithms. A
 * gain too large for float32 is held at FLT_MAX, so silence stays exactly
 * zero. */
typedef struct agc_t agc_t;

/* ref_db: reference level in dB; loop_gain: per-sample loop gain (the gain
 * moves by 4 * loop_gain dB per dB of error and sample); alpha: level
 * smoothing in (0, 1], 1 meaning none. Stored unchecked; NULL only when memory
 * runs out. Block length 8, update period 1, gain 0 dB, level at the
 * reference.
 * @param ref_db reference level, dB
 * @param loop_gain per-sample loop gain
 * @param alpha level smoothing in (0, 1] */
QN_API agc_t *agc_create(double ref_db, double loop_gain, double alpha);
QN_API void agc_destroy(agc_t *a);
/* Gain 0 dB, level at the reference; settings and telemetry stay. */
QN_API void agc_reset(agc_t *a);
/* Block mode: writes exactly n outputs (out may equal in). The gain is
 * updated once per chunk of the block length (8) counted from the start of
 * this call and ramped linearly across the chunk, so the output depends on how
 * the stream is split unless every call carries a multiple of the block
 * length.
 * @param in n input samples
 * @param out room for n output samples (may be in)
 * @param n number of samples in and out */
QN_API void agc_steps(agc_t *a, const cf32 *in, cf32 *out, size_t n);
/* Publishes the gain and the level (dB) as "<prefix>.gain_db" and
 * "<prefix>.level_db" (prefix NULL: "agc") on every gain update. tlm NULL
 * detaches. ERR_INVAL, with the previous attachment kept, when the ring
 * refuses a probe or when a probe name would exceed 31 characters (prefix
 * longer than 22).
 * @param tlm the ring to publish into, or NULL to detach
 * @param prefix probe name prefix, or NULL for "agc"
 * @param decim publish every decim-th gain update
 * @return 0, or ERR_INVAL */
QN_API int agc_set_telemetry(agc_t *a, qn_tlm_t *tlm, const char *prefix, int decim);
/* 20 * log10 of the linear gain now applied; 0 on a fresh AGC.
 * @return the gain now applied, dB */
QN_API double agc_get_applied_gain_db(const agc_t *a);
/* Samples that a loop with these settings needs (reference 0 dB, update
 * period 1) to bring a level step of step_db within tol_db, by simulation.
 * 0 when the arguments cannot be answered (loop_gain <= 0 or so small that
 * 16 / loop_gain exceeds 64 bits, alpha outside (0, 1], tol_db <= 0, step_db
 * infinite) or when the loop does not settle within 16 / loop_gain + 1
 * samples or within 2^25 samples (the simulation stops there, so the work is
 * bounded; a loop whose state stops moving is answered at once); 1 when
 * tol_db >= |step_db|.
 * @param loop_gain per-sample loop gain
 * @param alpha level smoothing in (0, 1]
 * @param step_db the level step, dB
 * @param tol_db the tolerance, dB (> 0)
 * @return the number of samples, or 0 as described */
QN_API uint64_t agc_settling_samples(double loop_gain, double alpha, double step_db, double tol_db);
/* The same as agc_settling_samples (an older name kept for callers).
 * @param loop_gain per-sample loop gain
 * @param alpha level smoothing in (0, 1]
 * @param step_db the level step, dB
 * @param tol_db the tolerance, dB (> 0)
 * @return agc_settling_samples(loop_gain, alpha, step_db, tol_db) */
QN_API uint64_t settling_samples(double loop_gain, double alpha, double step_db, double tol_db);
/* Blob "AGC " v3, 120 bytes: the settings and the loop state. set_state
 * installs the blob's settings too; the telemetry attachment stays. */
QN_API size_t agc_state_bytes(const agc_t *a);
QN_API void agc_get_state(const agc_t *a, void *blob);
QN_API int agc_set_state(agc_t *a, const void *blob);

/* ==== Rate converter (RateConverter) ====================================== */

/* Changes the rate of a cf32 stream by any ratio (outputs per input) through
 * a planned chain of at most three stages: one or two half-band decimators
 * (factor 2 or 4) or a CIC decimator (power of two, 8 to 2048, optionally
 * followed by a 7-tap droop-compensation FIR), then a polyphase resampler for
 * whatever ratio is left. Only the last stage can be a resampler.
 *
 * Plain flavour (RateConverter_create): the resampler has the standard bank
 * and is appended only when a fractional ratio is left.
 * Matched flavour (RateConverter_create_matched): always ends in a resampler
 * whose bank is a symbol pulse (integrate-and-dump or root raised cosine,
 * with the CIC compensator folded in when use_comp is set), normalised so the
 * pulse energy is 1; it can carry an AGC in front of that resampler.
 *
 * None of the operations except RateConverter_destroy accepts a NULL
 * converter. */
typedef struct RateConverter RateConverter;

#define RC_STAGE_HALFBAND 0  /* stage kind: half-band decimator */
#define RC_STAGE_CIC 1       /* stage kind: CIC decimator (with its compensator when asked) */
#define RC_STAGE_RESAMPLER 2 /* stage kind: polyphase resampler */

#define RC_SHAPE_IANDD 0 /* integrate-and-dump: a rectangle one symbol long */
#define RC_SHAPE_RRC 1   /* root raised cosine */
#define RC_SHAPE_NONE 2  /* plain converter */

/* NULL when rate is outside 2^-43 .. 2^32 (or NaN), or when memory runs out.
 * @param use_comp 1 to follow a CIC stage with its droop-compensation FIR
 * @param rate outputs per input */
QN_API RateConverter *RateConverter_create(int use_comp, double rate);
/* NULL unless 2^-43 <= rate <= 2^32, 0 <= beta <= 1, span != 0 (required for
 * both shapes), sps > 0, phases a power of two in 2 .. 2^32, shape 0 or 1,
 * and the bank (phases x taps per row floats) and the state blob fit.
 * span is the RRC half-length in symbols; sps the samples per symbol at the
 * output.
 * @param use_comp 1 to fold the CIC compensator into the pulse
 * @param shape RC_SHAPE_IANDD or RC_SHAPE_RRC
 * @param span RRC half-length, symbols
 * @param phases bank rows
 * @param rate outputs per input
 * @param beta RRC roll-off in [0, 1]
 * @param sps samples per symbol at the output */
QN_API RateConverter *RateConverter_create_matched(int use_comp, unsigned shape, uint64_t span,
                                                   uint64_t phases, double rate, double beta, double sps);
QN_API void RateConverter_destroy(RateConverter *rc);
/* Replans and rebuilds the whole chain (fresh filter state, scratch released,
 * an AGC rebuilt from its last settings with the new reference level).
 * A rate outside 2^-43 .. 2^32 changes nothing. When the rebuild fails the
 * converter stays valid but empty: RateConverter_num_stages is 0 and every
 * streaming call returns 0.
 * @param rate outputs per input */
QN_API void RateConverter_set_rate(RateConverter *rc, double rate);
/* @return the rate, outputs per input */
QN_API double RateConverter_get_rate(const RateConverter *rc);
/* @return the number of stages (0 after a failed rebuild) */
QN_API int64_t RateConverter_num_stages(const RateConverter *rc);
/* Writes the label of stage index with snprintf semantics (truncated to size,
 * terminated when size > 0): "HalfbandDecimator", "CIC(8)", "CIC(8)+FIR",
 * "Resampler(0.8)", "Resampler(1,rrc)", "Resampler(1,iandd)". Returns 1, or
 * 0 when index is out of range (nothing written).
 * @param index stage index, 0 first
 * @param buf destination of size bytes
 * @param size room in buf, bytes
 * @return 1, or 0 as described */
QN_API int RateConverter_stage_label(const RateConverter *rc, int index, char *buf, size_t size);
/* The same label in a 64-byte buffer of the calling thread, valid until the
 * thread's next call; NULL when index >= the stage count.
 * @param index stage index, 0 first
 * @return the label, or NULL */
QN_API const char *RateConverter_stages_value(const RateConverter *rc, size_t index);
/* 2 when the last stage is a resampler, else 0.
 * @return 2 or 0 */
QN_API uint64_t RateConverter_num_bank_shape(const RateConverter *rc);
/* Index 0: phases of the final resampler's bank; any other index: taps per
 * phase. 0 when the last stage is not a resampler.
 * @param index 0 for phases, else taps per phase
 * @return the count */
QN_API uint64_t RateConverter_bank_shape_value(const RateConverter *rc, size_t index);
/* Samples per symbol at the matched bank's input (0 for a plain converter).
 * @return samples per symbol, or 0 */
QN_API double RateConverter_get_bank_sps(const RateConverter *rc);
/* 1 for integrate-and-dump with sps < 4.
 * @return 1 or 0 */
QN_API int RateConverter_get_narrow_pulse(const RateConverter *rc);
/* Product of the stages' DC gains; 1.0 with no stages.
 * @return the DC gain (linear) */
QN_API double RateConverter_gain(const RateConverter *rc);
/* The chain one stage at a time, for hosts that model it (image rejection,
 * level correction) from the stages' own responses rather than a copy.
 * Kind of stage index (RC_STAGE_*), or -1 when rc is NULL or index is out of
 * range.
 * @param index stage index, 0 first
 * @return RC_STAGE_HALFBAND, RC_STAGE_CIC, RC_STAGE_RESAMPLER or -1 */
QN_API int RateConverter_stage_kind(const RateConverter *rc, int index);
/* Sample rate after stage index for rate_in before it (any unit: Hz in, Hz
 * out); 0.0 when rc is NULL or index is out of range.
 * @param index stage index, 0 first
 * @param rate_in the stage's input rate
 * @return the stage's output rate, in rate_in's unit */
QN_API double RateConverter_stage_rate_out(const RateConverter *rc, int index, double rate_in);
/* Magnitude response |H| (linear) of stage index at each of n frequencies
 * freq from the band centre, in the unit of rate_in, the stage's input rate;
 * writes n gains. Returns n, or 0 (nothing written) when rc, freq or gain is
 * NULL or index is out of range.
 * @param index stage index, 0 first
 * @param rate_in the stage's input rate
 * @param freq n frequencies from the band centre, in rate_in's unit
 * @param n number of frequencies
 * @param gain room for n linear gains
 * @return n, or 0 */
QN_API size_t RateConverter_stage_response(const RateConverter *rc, int index, double rate_in, const double *freq,
                                           size_t n, double *gain);

/* Block operation: runs the chain over n_in inputs and returns the outputs
 * written (at most out_cap). A plain converter runs the final resampler's
 * block form; a matched one runs RateConverter_execute_ctrl with ctrl 0.
 * Intermediate samples go through two scratch buffers that grow to the
 * largest n_in seen (never shrink); if they cannot grow, nothing runs and 0
 * is returned. Size out with max(n_in, RateConverter_execute_max_out) for
 * blocks of up to 65536 inputs. Output beyond out_cap is dropped, not kept. */
QN_API size_t RateConverter_execute(RateConverter *rc, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap);
/* As RateConverter_execute, but the final resampler runs its controlled,
 * sample-by-sample form with rate offset ctrl for the whole call, behind the
 * AGC when there is one. A chain that ends in a decimator ignores ctrl.
 * Provide floor(rate + ctrl) + 2 outputs per sample reaching the resampler;
 * intermediate samples left when out is full are dropped.
 * @param ctrl rate offset for the whole call, outputs per input */
QN_API size_t RateConverter_execute_ctrl(RateConverter *rc, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap,
                                         double ctrl);
/* One input sample: the outputs it produces (0 while a decimator absorbs it,
 * and always 0 when out_cap is 0).
 * @param x the input sample
 * @param ctrl rate offset, outputs per input */
QN_API size_t RateConverter_execute_ctrl_push(RateConverter *rc, cf32 *out, size_t out_cap, cf32 x, double ctrl);
/* As RateConverter_execute_ctrl_push; also reports in *tap the sample handed
 * to the last stage (after the AGC) and sets *tap_valid to 1 when one reached
 * it in this call, else 0 (tap then untouched). tap and tap_valid may be
 * NULL.
 * @param tap receives the sample handed to the last stage, or NULL
 * @param tap_valid receives 1 when tap was written, else 0; or NULL
 * @param x the input sample
 * @param ctrl rate offset, outputs per input */
QN_API size_t RateConverter_execute_ctrl_push_tap(RateConverter *rc, cf32 *out, size_t out_cap, cf32 *tap,
                                                  int *tap_valid, cf32 x, double ctrl);
/* One-shot plain conversion by a fresh converter (filter transients
 * included, no flush); 0 when the converter cannot be made.
 * @param use_comp as for RateConverter_create
 * @param rate outputs per input */
QN_API size_t RateConverter_convert(int use_comp, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap, double rate);
/* Resets every stage and the AGC; keeps configuration, scratch and
 * telemetry settings. */
QN_API void RateConverter_reset(RateConverter *rc);
/* Blob "RCVT" v2: no own fields; the stage blobs in chain order ("HBDC",
 * "CIC_" then "FIR_" when compensated, "RSMP"), then "AGC " when present.
 * Restores only into a converter of the same arguments and ratio. A nested
 * blob refused by its child stops the restore there (ERR_INVAL); the
 * children before it stay restored. */
QN_API size_t RateConverter_state_bytes(const RateConverter *rc);
QN_API void RateConverter_get_state(const RateConverter *rc, void *blob);
QN_API int RateConverter_set_state(RateConverter *rc, const void *blob);
/* Outputs of one RateConverter_execute over up to 65536 inputs: 65538 for
 * rate <= 1; above 1, floor(rate * 65536) + 2, or the exact bound from the
 * resampler's truncated phase step (or controlled spacing) when larger. */
QN_API size_t RateConverter_execute_max_out(const RateConverter *rc);
/* 0: the controlled form's output depends on ctrl (see execute_ctrl). */
QN_API size_t RateConverter_execute_ctrl_max_out(const RateConverter *rc);
/* Outputs of one push with ctrl 0: 3 for rate <= 1; above 1, floor(rate) + 2
 * or the exact bound of the controlled spacing when that is larger. */
QN_API size_t RateConverter_execute_ctrl_push_max_out(const RateConverter *rc);

/* Gain control of a matched converter: replaces any AGC by a fresh one with
 * reference RateConverter_agc_ref_db, loop gain loop_gain / bank_sps per
 * sample (loop_gain is per symbol), smoothing alpha and a gain update every 8
 * samples. ERR_INVAL, with nothing changed, for a plain converter,
 * loop_gain <= 0 or NaN, or alpha outside (0, 1]; ERR_INVAL, leaving the
 * converter without AGC and the previous settings in place, when the bank
 * has no positive sps or memory runs out.
 * @param loop_gain loop gain per symbol
 * @param alpha level smoothing in (0, 1]
 * @return 0, or ERR_INVAL */
QN_API int RateConverter_enable_agc(RateConverter *rc, double loop_gain, double alpha);
/* 10 log10(S / bank_sps) of the bank design; 0 for a plain converter.
 * @return the reference level, dB */
QN_API double RateConverter_agc_ref_db(const RateConverter *rc);
/* The AGC's applied gain in dB, 0.0 without AGC.
 * @return the applied gain, dB */
QN_API double RateConverter_agc_gain_db(const RateConverter *rc);
/* Attaches (tlm non-NULL) or detaches the AGC's probes "<prefix>.gain_db"
 * and "<prefix>.level_db" (prefix NULL means "agc"). The ring, prefix (first
 * 31 characters) and decim are kept so that an AGC made later is attached the
 * same way. The ring is not owned. Returns 0, or the AGC's ERR_INVAL when
 * the ring refuses a probe (the settings are stored even then).
 * @param tlm the ring, or NULL to detach
 * @param prefix probe name prefix, or NULL for "agc"
 * @param decim publish every decim-th gain update
 * @return 0, or ERR_INVAL */
QN_API int RateConverter_set_telemetry(RateConverter *rc, qn_tlm_t *tlm, const char *prefix, int decim);
/* 1 when some CIC stage saw an input component outside its 16-bit range
 * since creation, reset, rebuild or a restore with the flag clear.
 * @return 1 or 0 */
QN_API int RateConverter_get_clipped(const RateConverter *rc);
/* ==== Digital down-converter (ddc) ======================================== */

/* Moves a chosen frequency to DC and changes the rate in one call: each input
 * sample x is multiplied (without conjugation) by the oscillator value
 * lo = e^(+j*phase), y = (x.re*lo.re - x.im*lo.im, x.re*lo.im + x.im*lo.re)
 * in single precision, and the mixed stream goes through a rate converter.
 * norm_freq = f shifts the spectrum by +f*fs_in: to bring +f0 Hz to DC pass
 * -f0 / fs_in. */
typedef struct ddc_t ddc_t;

/* Oscillator at norm_freq (any value, taken modulo 1) and a plain converter
 * without droop compensation. NULL unless 2^-43 <= rate <= 2^32 (NaN
 * refused), or when a child cannot be made.
 * @param norm_freq oscillator frequency, cycles per input sample
 * @param rate outputs per input */
QN_API ddc_t *ddc_create(double norm_freq, double rate);
/* As ddc_create with a matched converter (use_comp 1; shape, span, phases,
 * beta and sps as RateConverter_create_matched checks them). NULL also for
 * shape RC_SHAPE_NONE.
 * @param shape RC_SHAPE_IANDD or RC_SHAPE_RRC
 * @param span RRC half-length, symbols
 * @param phases bank rows
 * @param norm_freq oscillator frequency, cycles per input sample
 * @param rate outputs per input
 * @param beta RRC roll-off in [0, 1]
 * @param sps samples per symbol at the output */
QN_API ddc_t *ddc_create_matched(unsigned shape, uint64_t span, uint64_t phases, double norm_freq, double rate,
                                 double beta, double sps);
QN_API void ddc_destroy(ddc_t *d);
/* Phase 0 and a reset converter; frequency, rate and filters stay. */
QN_API void ddc_reset(ddc_t *d);
/* @return the oscillator frequency, cycles per input sample */
QN_API double ddc_get_norm_freq(const ddc_t *d);
/* Phase-continuous retune: only the increment changes; the converter is
 * untouched.
 * @param norm_freq the new frequency, cycles per input sample */
QN_API void ddc_set_norm_freq(ddc_t *d, double norm_freq);
/* @return the rate, outputs per input */
QN_API double ddc_get_rate(const ddc_t *d);
/* Mixes n_in samples into a buffer the block keeps (grown to the longest
 * call, so steady streaming allocates nothing), then
 * RateConverter_execute into out (at most out_cap; outputs beyond it are
 * dropped, while the oscillator still advances by n_in steps). 0 with
 * nothing consumed when n_in is 0 or the buffer cannot grow. */
QN_API size_t ddc_execute(ddc_t *d, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap);
/* n_in for rates up to 1. Above 1: the converter's bound for each started
 * block of 65536 inputs, at least n_in (SIZE_MAX when that overflows).
 * @param n_in input samples of the call */
QN_API size_t ddc_execute_max_out(const ddc_t *d, size_t n_in);
/* As ddc_execute, with freq_offset (cycles per input sample, modulo 1) added
 * to the oscillator step for this call only (the stored frequency is kept)
 * and the converter's controlled form with rate offset ctrl. With both 0 the
 * mix equals ddc_execute's.
 * @param ctrl the converter's rate offset, outputs per input
 * @param freq_offset added oscillator step, cycles per input sample */
QN_API size_t ddc_execute_ctrl(ddc_t *d, const cf32 *in, size_t n_in, cf32 *out, size_t out_cap, double ctrl,
                               double freq_offset);
/* As ddc_execute_max_out (for ctrl 0; a caller using ctrl provides
 * floor(rate + ctrl) + 2 outputs per sample reaching the final resampler).
 * @param n_in input samples of the call */
QN_API size_t ddc_execute_ctrl_max_out(const ddc_t *d, size_t n_in);
/* One input sample: mix, advance the phase by the step plus freq_offset, then
 * RateConverter_execute_ctrl_push. The _tap forms also report the mixed
 * sample (mix_tap, *mix_tap_valid = 1) and the converter's tap (rc_tap,
 * rc_tap_valid, as RateConverter_execute_ctrl_push_tap). Any tap pointer may
 * be NULL. No heap use.
 * @param sample the input sample
 * @param ctrl the converter's rate offset, outputs per input
 * @param freq_offset added oscillator step, cycles per input sample
 * @param mix_tap receives the mixed sample, or NULL
 * @param mix_tap_valid receives 1 when mix_tap was written, or NULL
 * @param rc_tap receives the converter's tap, or NULL
 * @param rc_tap_valid receives 1 when rc_tap was written, else 0; or NULL */
QN_API size_t ddc_execute_ctrl_push(ddc_t *d, cf32 *out, size_t out_cap, cf32 sample, double ctrl,
                                    double freq_offset);
QN_API size_t ddc_execute_ctrl_push_tap(ddc_t *d, cf32 *out, size_t out_cap, cf32 *mix_tap, int *mix_tap_valid,
                                        cf32 sample, double ctrl, double freq_offset);
QN_API size_t ddc_execute_ctrl_push_tap2(ddc_t *d, cf32 *out, size_t out_cap, cf32 *mix_tap, int *mix_tap_valid,
                                         cf32 *rc_tap, cf32 sample, double ctrl, double freq_offset,
                                         int *rc_tap_valid);
/* RateConverter_execute_ctrl_push_max_out of the converter. */
QN_API size_t ddc_execute_ctrl_push_max_out(const ddc_t *d);
/* @return samples per symbol at the matched bank's input, or 0 */
QN_API double ddc_get_bank_sps(const ddc_t *d);
/* 1 for a matched integrate-and-dump converter with sps < 4, else 0.
 * @return 1 or 0 */
QN_API int ddc_get_narrow_pulse(const ddc_t *d);
/* RateConverter_get_clipped of the converter.
 * @return 1 or 0 */
QN_API int ddc_get_clipped(const ddc_t *d);
/* RateConverter_set_telemetry of the converter.
 * @param tlm the ring, or NULL to detach
 * @param prefix probe name prefix, or NULL for "agc"
 * @param decim publish every decim-th gain update
 * @return 0, or ERR_INVAL */
QN_API int ddc_set_telemetry(ddc_t *d, qn_tlm_t *tlm, const char *prefix, int decim);
/* Blob "DDC_" v1: the converter's rate (f64), the "LO__" blob (the phase,
 * not the tuning), then the "RCVT" blob. Refused (ERR_INVAL) unless the
 * stored rate equals this converter's rate exactly; a converter blob refused
 * after the oscillator's was accepted leaves the restored phase in place. */
QN_API size_t ddc_state_bytes(const ddc_t *d);
QN_API void ddc_get_state(const ddc_t *d, void *blob);
QN_API int ddc_set_state(ddc_t *d, const void *blob);
/* Restore from state_in (when not NULL), ddc_execute, then write the state
 * to state_out (when not NULL). 0, with nothing processed and state_out
 * untouched, when state_in is refused.
 * @param state_in a blob to restore first, or NULL
 * @param state_out destination of ddc_state_bytes() bytes, or NULL */
QN_API size_t ddc_run(ddc_t *d, const void *state_in, void *state_out, const cf32 *in, size_t n_in, cf32 *out,
                      size_t out_cap);

/* ==== FFT front end (fft, pocketfft) ====================================== */

/* Complex-to-complex transforms, unnormalised, in natural bin order (DC
 * first, then positive, then negative frequencies). direction < 0 transforms
 * forward (kernel e^-2pi i jk/N), any other value (0 included) backward, so
 * forward then backward returns N times the input (rows * cols in 2-D).
 *
 * Plans: double-precision transforms always run on pocketfft. A plan whose
 * length (2-D: both dimensions) is a multiple of 16 made of the factors 2, 3
 * and 5 only runs its single-precision transforms on PFFFT; every other
 * single-precision transform runs on pocketfft in double precision with
 * conversion in and out. 16-byte aligned cf32 buffers avoid a staging copy.
 * The plan operations take no counts: in and out hold exactly the plan's
 * number of samples and may be the same array. 2-D arrays are row-major
 * (cols contiguous). A plan holds every buffer its transforms need, so
 * executing allocates nothing. */
typedef struct pocketfft_plan_t pocketfft_plan_t;

/* NULL for a zero length or dimension, or when memory runs out.
 * @param n transform length
 * @param direction below 0 forward, else backward */
QN_API pocketfft_plan_t *pocketfft_plan_1d(size_t n, int direction);
/* Two-dimensional plan of rows x cols (as pocketfft_plan_1d).
 * @param rows number of rows
 * @param cols number of columns (contiguous)
 * @param direction below 0 forward, else backward
 * @return the new plan, or NULL */
QN_API pocketfft_plan_t *pocketfft_plan_2d(size_t rows, size_t cols, int direction);
QN_API void pocketfft_destroy_plan(pocketfft_plan_t *plan);
/* Runs the plan: in and out hold the plan's sample count and may be the same array.
 * @param in input samples
 * @param out output samples */
QN_API void pocketfft_execute_1d(pocketfft_plan_t *plan, const cf64 *in, cf64 *out);
QN_API void pocketfft_execute_1d_cf32(pocketfft_plan_t *plan, const cf32 *in, cf32 *out);
/* Integer components scaled by 2^-15 (ci16) or 2^-7 (ci8) first.
 * @param in input samples
 * @param out output samples */
QN_API void pocketfft_execute_1d_ci16(pocketfft_plan_t *plan, const ci16 *in, cf32 *out);
QN_API void pocketfft_execute_1d_ci8(pocketfft_plan_t *plan, const ci8 *in, cf32 *out);
/* Runs a 2-D plan (as pocketfft_execute_1d, row-major).
 * @param in input samples
 * @param out output samples */
QN_API void pocketfft_execute_2d(pocketfft_plan_t *plan, const cf64 *in, cf64 *out);
QN_API void pocketfft_execute_2d_cf32(pocketfft_plan_t *plan, const cf32 *in, cf32 *out);

/* Block of length n: one transform per call, no streaming state. */
typedef struct fft_t fft_t;

/* NULL for n = 0 or when memory runs out.
 * @param n transform length
 * @param direction below 0 forward, else backward */
QN_API fft_t *fft_create(size_t n, int direction);
QN_API void fft_destroy(fft_t *f);
/* Nothing to reset. */
QN_API void fft_reset(fft_t *f);
/* Out of place: transforms in[0..n-1]; in_len below n is refused (0, nothing
 * read or written). Writes n bins, or bins 0..out_cap-1 when out_cap < n. A
 * capacity below n goes through a scratch buffer of n x 16 bytes made on
 * first need and kept; if that one allocation fails the process aborts.
 * @param in_len samples in in */
QN_API size_t fft_execute_cf64(fft_t *f, const cf64 *in, size_t in_len, cf64 *out, size_t out_cap);
QN_API size_t fft_execute_cf32(fft_t *f, const cf32 *in, size_t in_len, cf32 *out, size_t out_cap);
/* In place: min(in_len, n) inputs, the rest of the frame zeros; in and out
 * may be the same array. Results and capacity as the out-of-place pair.
 * @param in_len samples in in */
QN_API size_t fft_execute_inplace_cf64(fft_t *f, const cf64 *in, size_t in_len, cf64 *out, size_t out_cap);
QN_API size_t fft_execute_inplace_cf32(fft_t *f, const cf32 *in, size_t in_len, cf32 *out, size_t out_cap);
/* Integer input: n samples to n bins; in_len or out_cap below n is refused.
 * @param in_len samples in in */
QN_API size_t fft_execute_ci16(fft_t *f, const ci16 *in, size_t in_len, cf32 *out, size_t out_cap);
QN_API size_t fft_execute_ci8(fft_t *f, const ci8 *in, size_t in_len, cf32 *out, size_t out_cap);
/* Each is n, whatever n_in.
 * @param n_in input samples of the call */
QN_API size_t fft_execute_cf64_max_out(const fft_t *f, size_t n_in);
QN_API size_t fft_execute_cf32_max_out(const fft_t *f, size_t n_in);
QN_API size_t fft_execute_inplace_cf64_max_out(const fft_t *f, size_t n_in);
QN_API size_t fft_execute_inplace_cf32_max_out(const fft_t *f, size_t n_in);
QN_API size_t fft_execute_ci16_max_out(const fft_t *f, size_t n_in);
QN_API size_t fft_execute_ci8_max_out(const fft_t *f, size_t n_in);

/* ==== Trace averager (acc_trace) ========================================== */

/* Folds equal-length real traces into one running trace kept in double
 * precision. The first trace after create or reset is copied in every mode;
 * then trace k (counting from 1) updates each point by its mode. */
typedef struct acc_trace_t acc_trace_t;

enum {
  ACC_TRACE_MEAN = 0,     /* acc += (x - acc) / k: arithmetic mean */
  ACC_TRACE_EXP = 1,      /* acc += (x - acc) * alpha; alpha >= 1 follows x */
  ACC_TRACE_MAX_HOLD = 2, /* acc = max(acc, x) */
  ACC_TRACE_MIN_HOLD = 3  /* acc = min(acc, x) */
};

/* NULL for length 0, mode above 3, a blob above 2^32 - 1 bytes or failed
 * allocation. alpha is used by ACC_TRACE_EXP only (NULL there unless it is
 * finite).
 * @param length points per trace
 * @param mode one of ACC_TRACE_*
 * @param alpha smoothing of ACC_TRACE_EXP */
QN_API acc_trace_t *acc_trace_create(size_t length, unsigned mode, double alpha);
QN_API void acc_trace_destroy(acc_trace_t *t);
/* Clears the trace and the frame count: no result until the next trace. */
QN_API void acc_trace_reset(acc_trace_t *t);
/* A trace shorter than the length is dropped; a longer one uses its first
 * length values.
 * @param x the trace
 * @param n its length */
QN_API void acc_trace_accumulate(acc_trace_t *t, const float *x, size_t n);
/* 0 while no trace has been folded in, else min(length, out_cap) points as
 * float. count is not consulted.
 * @param count not consulted */
QN_API size_t acc_trace_value(const acc_trace_t *t, size_t count, float *out, size_t out_cap);
QN_API size_t acc_trace_value_max_out(const acc_trace_t *t);
/* Blob "ATRC" v1: u64 frame count, then the trace as doubles (24 + 8 per
 * point). Length, mode and alpha are configuration. */
QN_API size_t acc_trace_state_bytes(const acc_trace_t *t);
QN_API void acc_trace_get_state(const acc_trace_t *t, void *blob);
QN_API int acc_trace_set_state(acc_trace_t *t, const void *blob);

/* ==== PSD estimator and measurements (psd) ================================ */

/* Averaged power spectrum: the input is cut into non-overlapping segments of
 * seg_len samples, each windowed, zero-padded to nfft (the smallest power of
 * two >= seg_len * pad, at least 2), transformed forward and squared, and
 * folded into a trace averager. Outputs are DC-centred: index p is the
 * frequency (p - nfft/2) * fs / nfft. Units, with P the averaged |X|^2:
 * power P / win_sum^2 (a complex tone of amplitude A on a bin reads A^2);
 * dBFS 10 log10(max(P / (win_sum * full_scale)^2, 1e-20)), floored at -200;
 * dBFS/Hz the dBFS less 10 log10(fs * win_sum_sq / win_sum^2). */
typedef struct psd_t psd_t;

enum { WINDOW_HANN = 0, WINDOW_KAISER = 1, WINDOW_BLACKMAN_HARRIS = 2 };

/* bits != 0 sets full_scale = 2^(bits - 1) and ignores the argument; pad 0
 * counts as 1; kaiser_beta is used by WINDOW_KAISER only; avg_mode and
 * avg_alpha configure the trace averager (ACC_TRACE_*). NULL for seg_len < 2,
 * fs not finite and positive, window > 2, bits > 64, full_scale not finite
 * and positive, avg_mode > 3, a window whose coefficients do not sum to a
 * positive number (Hann of 2 points is all zeros), seg_len * pad beyond the
 * largest power of two, a blob above 2^32 - 1 bytes, or failed allocation.
 * @param seg_len segment length, samples
 * @param window WINDOW_HANN, WINDOW_KAISER or WINDOW_BLACKMAN_HARRIS
 * @param pad zero-padding factor
 * @param bits ADC bits, or 0 to use full_scale
 * @param avg_mode one of ACC_TRACE_*
 * @param fs sample rate, Hz
 * @param kaiser_beta Kaiser shape
 * @param full_scale amplitude of 0 dBFS
 * @param avg_alpha smoothing of ACC_TRACE_EXP */
QN_API psd_t *psd_create(size_t seg_len, unsigned window, size_t pad, size_t bits, unsigned avg_mode, double fs,
                         float kaiser_beta, double full_scale, double avg_alpha);
QN_API void psd_destroy(psd_t *p);
/* Clears the average: every readout returns 0 until the next whole segment. */
QN_API void psd_reset(psd_t *p);
/* Folds n / seg_len whole segments and returns that count; the remaining
 * n % seg_len samples are dropped (nothing is carried to the next call).
 * @param x the samples (real ones for psd_accumulate_real)
 * @param n their number
 * @return segments folded */
QN_API size_t psd_accumulate(psd_t *p, const cf32 *x, size_t n);
QN_API size_t psd_accumulate_real(psd_t *p, const float *x, size_t n);
/* Readouts: count is not consulted; each returns 0 while there is no result.
 * Two-sided power, dBFS and dBFS/Hz write min(nfft, out_cap) values.
 * @param count not consulted */
QN_API size_t psd_power_twosided(psd_t *p, size_t count, float *out, size_t out_cap);
QN_API size_t psd_power_twosided_max_out(const psd_t *p);
/* One-sided power: index k is k * fs / nfft; out[0] is DC, out[k] adds the
 * positive and negative bins, out[nfft/2] (written only when out_cap > nfft/2)
 * is the Nyquist bin taken once.
 * @param count not consulted */
QN_API size_t psd_power_onesided(psd_t *p, size_t count, float *out, size_t out_cap);
QN_API size_t psd_power_onesided_max_out(const psd_t *p);
/* Per-bin dBFS, DC-centred (as psd_power_twosided).
 * @param count not consulted */
QN_API size_t psd_psd_db(psd_t *p, size_t count, float *out, size_t out_cap);
QN_API size_t psd_psd_db_max_out(const psd_t *p);
/* Per-bin dBFS/Hz, DC-centred (as psd_power_twosided).
 * @param count not consulted */
QN_API size_t psd_psd_dbhz(psd_t *p, size_t count, float *out, size_t out_cap);
QN_API size_t psd_psd_dbhz_max_out(const psd_t *p);
/* Blob "PSD " v1: the nested "ATRC" blob only (40 + 8 * nfft bytes). */
QN_API size_t psd_state_bytes(const psd_t *p);
QN_API void psd_get_state(const psd_t *p, void *blob);
QN_API int psd_set_state(psd_t *p, const void *blob);

/* Measurements on the averaged trace (they overwrite the estimator's work
 * buffers, not its average). Frequencies are in Hz relative to the centre.
 * The bin of f is f * nfft / fs + nfft / 2, clamped to [-1, nfft] and rounded
 * half away from zero; a band (f_a, f_b), edges in either order, covers the
 * bins from the lower to the upper edge's bin clipped to the spectrum (at
 * least one bin), or lies outside when both are beyond one end or an edge is
 * NaN. Band power is sum(P) / (full_scale^2 * nfft * win_sum_sq) in dBFS: a
 * band holding a tone and its leakage reads the tone's power. With no result
 * yet every measurement returns 0 (total band power -200). */
/* One dBFS value per pair of edges[] (an odd last value is ignored):
 * min(out_cap, n_edges / 2) values; -200 for a band outside the spectrum.
 * @param edges band edges in pairs, Hz relative to the centre
 * @param n_edges number of edges */
QN_API size_t psd_band_power(psd_t *p, const double *edges, size_t n_edges, float *out, size_t out_cap);
/* 0: n_edges values always suffice. */
QN_API size_t psd_band_power_max_out(const psd_t *p);
/* dBFS of the sum over all bands (each counted once per band); -200 for fewer
 * than two edges.
 * @param edges band edges in pairs, Hz relative to the centre
 * @param n_edges number of edges
 * @return the total power, dBFS */
QN_API double psd_total_band_power(psd_t *p, const double *edges, size_t n_edges);
/* Width in Hz of the central bins that hold `fraction` of the power (as
 * obw_from_power); 0 for zero power or unless fraction >= 0.
 * @param fraction share of the power, e.g. 0.99
 * @return the width, Hz */
QN_API double psd_occupied_bw(psd_t *p, double fraction);
/* Median per-bin dBFS.
 * @return the median, dBFS */
QN_API double psd_noise_floor(psd_t *p);
/* Highest bin dBFS in the band less the noise floor; 0 for a band outside.
 * @param f_a one band edge, Hz relative to the centre
 * @param f_b the other band edge, Hz
 * @return the ratio, dB */
QN_API double psd_snr(psd_t *p, double f_a, double f_b);
/* Highest peak less the second-highest (find_peaks_f32 over the per-bin dBFS
 * above threshold, no exclusion zone); 0 with fewer than two peaks.
 * @param threshold lowest level a peak may have, dBFS
 * @return the difference, dB */
QN_API double psd_sfdr(psd_t *p, float threshold);

/* A peak of find_peaks_f32. */
typedef struct peaks_peak_t {
  float freq;  /* (i - n/2 + delta) / n: cycles per sample from the trace centre */
  float value; /* interpolated height, in the trace's units */
} peaks_peak_t;

/* out[i] = 20 log10(max(|x[i]|, mag_floor)) + offset_db, in float (cf32) or
 * with |x| and the logarithm in double (cf64).
 * @param x n samples
 * @param n number of samples
 * @param out room for n values, dB
 * @param mag_floor smallest magnitude taken (linear)
 * @param offset_db added to every value, dB */
QN_API void magnitude_db_cf32(const cf32 *x, size_t n, float *out, float mag_floor, float offset_db);
/* Double-precision form of magnitude_db_cf32.
 * @param x n samples
 * @param n number of samples
 * @param out room for n values, dB
 * @param mag_floor smallest magnitude taken (linear)
 * @param offset_db added to every value, dB */
QN_API void magnitude_db_cf64(const cf64 *x, size_t n, float *out, double mag_floor, float offset_db);
/* Local maxima x[i] > threshold, x[i] > x[i-1], x[i] >= x[i+1] (a flat top
 * counts once, at its left end; ends and NaN never count), refined by a
 * parabola through three points (offset clamped to +-0.5), highest first;
 * writes min(max_peaks, found) records. 0 when n <= 2, max_peaks is 0 or
 * the temporary allocation fails.
 * @param x the trace
 * @param n its length
 * @param max_peaks most peaks to report
 * @param out room for max_peaks records
 * @param threshold level a peak must exceed, in x's units
 * @return the number of records written */
QN_API size_t find_peaks_f32(const float *x, size_t n, size_t max_peaks, peaks_peak_t *out, float threshold);
/* Occupied bandwidth of n linear powers: walking up from index 0, lo is the
 * first index where the running sum reaches (1 - fraction)/2 of the total and
 * hi the first where it reaches (1 + fraction)/2 (the last index if never);
 * returns (hi - lo + 1) * fs / n. 0 for n = 0, a total that is not positive,
 * or unless fraction >= 0.
 * @param p n linear powers
 * @param n number of powers
 * @param fs the rate they span, Hz
 * @param fraction share of the power, e.g. 0.99
 * @return the bandwidth, Hz */
QN_API double obw_from_power(const double *p, size_t n, double fs, double fraction);
/* Median of n values (mean of the middle two for even n; NaN sorts after
 * +inf). 0 for n = 0 or when the temporary copy cannot be allocated.
 * @param d n values
 * @param n number of values
 * @return the median */
QN_API double noise_floor_db(const float *d, size_t n);

/* ==== Bench measurements on a spectrum (meas) ============================ */

/* Stateless and read-only: they never change the spectrum, allocate only
 * where a function says so, and may run concurrently on shared spectra.
 * Every pointer argument must be non-NULL unless it says "may be NULL"; a
 * NULL pointer is refused (ERR_INVAL, or 0 from meas_acpr) and nothing is
 * written. Frequencies are in Hz on the spectrum's own axis; levels in dB are
 * 10 log10 of linear power in the spectrum's units (dBFS for a dBFS trace). */

/** Noise statistics that a level can stand for (see meas_noise_bias_db). */
#define MEAS_NOISE_MEAN 0     /**< a power mean: unbiased for noise */
#define MEAS_NOISE_LOG_MEAN 1 /**< a mean of dB values (log-average trace, video averaging in dB) */
#define MEAS_NOISE_MEDIAN 2   /**< a median of power values (median-based noise floor) */

/** Directions for meas_next_peak. */
#define MEAS_LEFT (-1)
#define MEAS_RIGHT 1

/**
 * A spectrum as the bench measurements read it: one level per bin, on any
 * strictly ascending frequency axis (uniform or not), from either analyser
 * engine or from the caller's own computation. Nothing is copied or kept.
 *
 * Bin i stands for the band between the midpoints to its neighbours (the
 * first and last bins extend by half their one spacing), so a spectrum tiles
 * [freq[0] - (freq[1] - freq[0]) / 2, freq[n-1] + (freq[n-1] - freq[n-2]) / 2].
 * A level is the power the analyser reads in one resolution bandwidth at that
 * bin, so a tone reads its power at its peak and noise of density N reads
 * N * enbw_hz; the integrated measurements divide by enbw_hz to turn it into a
 * density. A valid spectrum has n >= 2, finite ascending frequencies, a finite
 * enbw_hz > 0, and linear levels >= 0 (dB levels may be -inf); NaN levels
 * make every measurement refuse it.
 */
typedef struct meas_spectrum_t {
  const double *freq;  /**< n bin centres, Hz (absolute or relative: the caller's choice, used throughout) */
  const double *level; /**< n levels: linear power, or 10 log10 of it when is_db is non-zero */
  size_t n;            /**< number of bins */
  int is_db;           /**< 0: levels are linear power; non-zero: levels are dB */
  double enbw_hz;      /**< equivalent noise bandwidth of one level (the realised RBW), Hz; 1 for a per-hertz spectrum */
} meas_spectrum_t;

/** A marker: a bin, or a point between bins for meas_marker_at. */
typedef struct meas_marker_t {
  size_t index;    /**< bin (the nearest bin for meas_marker_at) */
  double freq_hz;  /**< frequency, Hz, on the spectrum's axis */
  double level_db; /**< level, dB (10 log10 of a linear level; -inf for 0) */
} meas_marker_t;

/** One channel of meas_acpr. */
typedef struct meas_channel_t {
  double centre_hz;    /**< channel centre, Hz */
  double bandwidth_hz; /**< integration bandwidth, Hz */
  double power_db;     /**< integrated power, dB in the spectrum's units (dBFS for a dBFS spectrum) */
  double dbc;          /**< power relative to the main channel, dB (0 for the main channel) */
} meas_channel_t;

/** One piece of a limit line: the limit runs linearly from limit_start_db
 * at f_start_hz to limit_stop_db at f_stop_hz. */
typedef struct meas_mask_segment_t {
  double f_start_hz;     /**< lower edge, Hz */
  double f_stop_hz;      /**< upper edge, Hz; above f_start_hz */
  double limit_start_db; /**< limit at f_start_hz, dB (relative to the reference of meas_mask_check) */
  double limit_stop_db;  /**< limit at f_stop_hz, dB */
} meas_mask_segment_t;

/** Verdict of meas_mask_check. Margin is how far the level stays inside the
 * limit (limit - level for an upper limit, level - limit for a lower one):
 * positive passes, and the worst point is the bin of least margin. */
typedef struct meas_mask_result_t {
  int pass;              /**< 1 when every checked bin has a margin >= 0, else 0 */
  double margin_db;      /**< least margin over the checked bins, dB */
  size_t worst_index;    /**< bin of the least margin */
  double worst_freq_hz;  /**< its frequency, Hz */
  double worst_level_db; /**< its level, dB */
  double worst_limit_db; /**< the absolute limit there (reference included), dB */
  size_t checked;        /**< bins that lie under a segment */
  size_t failed;         /**< of those, bins with a negative margin */
} meas_mask_result_t;

/**
 * Checks that a spectrum can be measured.
 * @param s the spectrum; NULL, or NULL freq or level, is refused
 * @return 0 when valid (see meas_spectrum_t), else ERR_INVAL
 */
QN_API int meas_spectrum_check(const meas_spectrum_t *s);

/**
 * Peak marker: the highest bin whose frequency lies in [f_lo, f_hi]
 * (the lowest such bin on ties). Give -INFINITY and INFINITY for the whole
 * spectrum.
 * @param s the spectrum
 * @param f_lo lower end of the search range, Hz
 * @param f_hi upper end of the search range, Hz
 * @param out the marker; unchanged on failure
 * @return 0, or ERR_INVAL for an invalid spectrum, a NULL argument, or no bin in the range
 */
QN_API int meas_peak(const meas_spectrum_t *s, double f_lo, double f_hi, meas_marker_t *out);

/**
 * Peak table: every bin above threshold_db that is above its lower neighbour
 * and at least its upper one, an end bin's missing neighbour counting as
 * lower (so a tone on either edge of the spectrum is a peak like any other).
 * The min(out_cap, found) highest are written, highest first, equal levels in
 * frequency order. Merging peaks into signals, reading a peak between bins
 * and telling a signal from a window's leakage are the caller's (they depend
 * on how the spectrum was made).
 * @param s the spectrum
 * @param threshold_db level a peak must exceed, dB (not NaN; -INFINITY for all)
 * @param out room for out_cap markers (may be NULL when out_cap is 0)
 * @param out_cap capacity of out
 * @param found out: the number of peaks (may exceed out_cap)
 * @return 0, or ERR_INVAL for bad arguments or when memory runs out (the
 *         sort copies the peaks' bins); nothing is written on failure
 */
QN_API int meas_peaks(const meas_spectrum_t *s, double threshold_db, meas_marker_t *out, size_t out_cap,
                      size_t *found);

/**
 * Next peak left or right: the nearest bin beyond from_index, in the given
 * direction, that is a local maximum (above its lower neighbour, at least its
 * upper one) and stands at least excursion_db above its surroundings: its
 * prominence (its level less the higher of the lowest levels on each side
 * before a strictly higher bin or the end of the trace, as in
 * scipy.signal.peak_prominences, in dB) is >= excursion_db.
 * @param s the spectrum
 * @param from_index the bin to search from (usually a marker's index); < n
 * @param direction MEAS_LEFT (towards lower frequencies) or MEAS_RIGHT
 * @param excursion_db least prominence, dB (>= 0)
 * @param out the marker; unchanged on failure
 * @return 0, or ERR_INVAL for bad arguments or when no such peak exists
 */
QN_API int meas_next_peak(const meas_spectrum_t *s, size_t from_index, int direction, double excursion_db,
                          meas_marker_t *out);

/**
 * Marker at a frequency: the level interpolated linearly in dB between the
 * two bins around freq_hz (a level of -inf is not interpolated: the nearer
 * bin's level is taken).
 * @param s the spectrum
 * @param freq_hz frequency, Hz, within [freq[0], freq[n-1]]
 * @param out the marker (index: the nearest bin); unchanged on failure
 * @return 0, or ERR_INVAL for bad arguments or a frequency outside the bins
 */
QN_API int meas_marker_at(const meas_spectrum_t *s, double freq_hz, meas_marker_t *out);

/**
 * Delta marker: marker less reference.
 * @param marker the measured marker
 * @param reference the reference marker
 * @param delta_db level difference, dB (may be NULL)
 * @param delta_hz frequency difference, Hz (may be NULL)
 * @return 0, or ERR_INVAL when marker or reference is NULL
 */
QN_API int meas_delta(const meas_marker_t *marker, const meas_marker_t *reference, double *delta_db,
                      double *delta_hz);

/**
 * Bias of a noise statistic, dB: what it reads less the true mean power of
 * noise whose every value is the mean of `averages` independent exponential
 * powers (one complex Gaussian bin per average, i.e. chi-square with
 * 2 * averages degrees of freedom). MEAS_NOISE_MEAN: 0.
 * MEAS_NOISE_LOG_MEAN: 10 log10(e) (psi(K) - ln K) in closed form, psi the
 * digamma function (-2.507 dB for K = 1); a mean of dB values over any
 * number of frames or bins keeps this bias, only its spread shrinks.
 * MEAS_NOISE_MEDIAN: 10 log10(m_K / K), m_K the median of a gamma variate of
 * shape K and unit scale (-1.592 dB for K = 1: ln 2).
 * @param statistic MEAS_NOISE_MEAN, MEAS_NOISE_LOG_MEAN or MEAS_NOISE_MEDIAN
 * @param averages K, the powers averaged into each value before the statistic; >= 1 (need not be whole)
 * @return the bias in dB (<= 0), or NaN for an unknown statistic or averages < 1
 */
QN_API double meas_noise_bias_db(int statistic, double averages);

/**
 * Noise marker: the noise density at freq_hz in dB per hertz (dBFS/Hz for a
 * dBFS spectrum). The bins within +-width_hz/2 of freq_hz (at least the
 * nearest bin) are combined by the statistic that made the trace (power mean
 * for MEAS_NOISE_MEAN, mean of dB for MEAS_NOISE_LOG_MEAN, median of power
 * for MEAS_NOISE_MEDIAN), the bias of meas_noise_bias_db is removed and the
 * result is divided by enbw_hz.
 * @param s the spectrum
 * @param freq_hz marker frequency, Hz, within [freq[0], freq[n-1]]
 * @param width_hz width of the bins averaged, Hz (>= 0)
 * @param statistic the statistic of the trace's values
 * @param averages powers averaged into each value before the statistic (>= 1)
 * @param density_db out: dB per hertz; unchanged on failure
 * @return 0, or ERR_INVAL for bad arguments or when memory runs out (the median copies the bins)
 */
QN_API int meas_noise_marker(const meas_spectrum_t *s, double freq_hz, double width_hz, int statistic,
                             double averages, double *density_db);

/**
 * Channel power: the power integrated over [f_lo, f_hi]. Each bin adds its
 * density level / enbw_hz times the part of its band (see meas_spectrum_t)
 * that lies in the channel, so bins cut by an edge count in proportion. A
 * tone well inside the channel reads its power, noise of density N reads
 * N * (f_hi - f_lo).
 * @param s the spectrum
 * @param f_lo lower edge, Hz
 * @param f_hi upper edge, Hz; above f_lo, and both within the spectrum's tiled band
 * @param power_db out: 10 log10 of the power (-inf for none); unchanged on failure
 * @return 0, or ERR_INVAL for bad arguments or a channel outside the spectrum
 */
QN_API int meas_channel_power(const meas_spectrum_t *s, double f_lo, double f_hi, double *power_db);

/**
 * Adjacent-channel power: a main channel and, for each offset, a lower and an
 * upper channel at centre_hz -+ offsets_hz[j] of bandwidth bandwidths_hz[j]
 * (adjacent, alternate, ...). Written in the order main, lower 1, upper 1,
 * lower 2, upper 2, ...; each with its absolute power and its power
 * relative to the main channel (dBc).
 * @param s the spectrum
 * @param centre_hz main channel centre, Hz
 * @param main_bw_hz main channel bandwidth, Hz (> 0)
 * @param offsets_hz n_offsets centre-to-centre spacings, Hz (> 0); may be NULL when n_offsets is 0
 * @param bandwidths_hz n_offsets bandwidths, Hz (> 0)
 * @param n_offsets number of adjacent channel pairs
 * @param out room for 1 + 2 * n_offsets channels
 * @param out_cap capacity of out, channels
 * @return channels written (1 + 2 * n_offsets), or 0 for bad arguments, a
 *         capacity too small, or any channel outside the spectrum (out unchanged)
 */
QN_API size_t meas_acpr(const meas_spectrum_t *s, double centre_hz, double main_bw_hz, const double *offsets_hz,
                        const double *bandwidths_hz, size_t n_offsets, meas_channel_t *out, size_t out_cap);

/**
 * Occupied bandwidth by percentage: within the search range [f_lo, f_hi],
 * the band whose lower edge has (1 - fraction)/2 of the range's power below
 * it and whose upper edge has (1 - fraction)/2 above it. The power is
 * accumulated as in meas_channel_power and spread evenly over each bin's
 * band, so the edges fall between bin centres.
 * @param s the spectrum
 * @param f_lo lower end of the search range, Hz (within the spectrum)
 * @param f_hi upper end, Hz; above f_lo
 * @param fraction power fraction, in (0, 1) (0.99 for 99 %)
 * @param lo_hz out: lower edge, Hz
 * @param hi_hz out: upper edge, Hz (the width is hi - lo)
 * @return 0, or ERR_INVAL for bad arguments or no power in the range
 */
QN_API int meas_obw_percent(const meas_spectrum_t *s, double f_lo, double f_hi, double fraction, double *lo_hz,
                            double *hi_hz);

/**
 * Occupied bandwidth x dB down: from the highest bin in [f_lo, f_hi], the
 * first bins on each side whose level falls below peak - x_db; each edge is
 * interpolated linearly in dB between the last bin above and that bin.
 * @param s the spectrum
 * @param f_lo lower end of the search range, Hz
 * @param f_hi upper end, Hz
 * @param x_db how far down, dB (> 0)
 * @param lo_hz out: lower edge, Hz
 * @param hi_hz out: upper edge, Hz
 * @return 0, or ERR_INVAL for bad arguments or when the level does not fall
 *         x_db within the range on both sides
 */
QN_API int meas_obw_xdb(const meas_spectrum_t *s, double f_lo, double f_hi, double x_db, double *lo_hz,
                        double *hi_hz);

/**
 * Signal-to-noise ratio of the signal in [f_lo, f_hi]: the noise density is
 * the median of the levels outside the band, corrected as a median of
 * `averages`-power means (meas_noise_bias_db) and divided by enbw_hz; the
 * signal is the channel power of the band less that density times the
 * bandwidth; SNR = signal / (density * bandwidth), the ratio in the signal's
 * own bandwidth.
 * @param s the spectrum
 * @param f_lo lower band edge, Hz
 * @param f_hi upper band edge, Hz; above f_lo, within the spectrum
 * @param averages powers averaged into each level (>= 1)
 * @param snr_db out: dB (-inf when the band holds no more than noise)
 * @return 0, or ERR_INVAL for bad arguments, no bins outside the band, a
 *         noise floor of 0, or when memory runs out
 */
QN_API int meas_snr(const meas_spectrum_t *s, double f_lo, double f_hi, double averages, double *snr_db);

/**
 * Spurious-free dynamic range: the carrier is the highest bin; the spur is
 * the highest local maximum of prominence >= excursion_db (as in
 * meas_next_peak) more than exclusion_hz from the carrier.
 * @param s the spectrum
 * @param exclusion_hz half-width around the carrier that is not searched, Hz (>= 0)
 * @param excursion_db least prominence of a spur, dB (>= 0)
 * @param carrier out: the carrier marker (may be NULL)
 * @param spur out: the spur marker (may be NULL)
 * @param sfdr_db out: carrier less spur, dB
 * @return 0, or ERR_INVAL for bad arguments or when there is no spur
 */
QN_API int meas_sfdr(const meas_spectrum_t *s, double exclusion_hz, double excursion_db, meas_marker_t *carrier,
                     meas_marker_t *spur, double *sfdr_db);

/**
 * Checks a limit line.
 * @param segments n_segments pieces, each with f_start_hz < f_stop_hz, in
 *        ascending order and not overlapping (one may start where the last
 *        stopped), all finite
 * @param n_segments number of segments (>= 1)
 * @return 0, or the 1-based number of the first bad segment (NULL segments or
 *         none: ERR_INVAL)
 */
QN_API int meas_mask_validate(const meas_mask_segment_t *segments, size_t n_segments);

/**
 * Emission mask or limit line test: every bin whose frequency lies under a
 * segment (edges included; where two segments meet, the later one) is
 * compared with reference_db plus the segment's limit interpolated linearly
 * in frequency. reference_db is 0 for absolute limits, the carrier level
 * (meas_peak) for limits relative to the carrier, or the channel power
 * (meas_channel_power) for limits relative to it.
 * @param s the spectrum
 * @param segments the limit line (see meas_mask_validate)
 * @param n_segments number of segments
 * @param reference_db added to every limit, dB
 * @param lower_limit 0: the level must stay at or below the limit; non-zero: at or above it
 * @param out the verdict; unchanged on failure
 * @return 0, or ERR_INVAL for an invalid spectrum or mask, a NULL argument,
 *         or a mask under which no bin lies
 */
QN_API int meas_mask_check(const meas_spectrum_t *s, const meas_mask_segment_t *segments, size_t n_segments,
                           double reference_db, int lower_limit, meas_mask_result_t *out);

/* ---- Statistics over whole runs -------------------------------------------
 * Counting functions: each adds to integer counts the caller owns (zeroed
 * before the first call), so the counts of parts of a run, added, equal the
 * counts of the whole run in any grouping. */

/**
 * Persistence: adds n_frames display frames of n_points levels (dB, frame
 * after frame) to a histogram of level against frequency. Cell (l, i),
 * counts[l * n_points + i], counts the frames whose level at point i lies in
 * [lo_db + l * step_db, lo_db + (l + 1) * step_db): floor((level - lo_db) /
 * step_db) in double. Levels below the range count in row 0, levels above it
 * (infinities too) in row n_levels - 1, so each column sums to the frames
 * counted; NaN levels are not counted. Density of a cell: its count over the
 * frames.
 * @param levels_db n_frames * n_points levels
 * @param n_frames frames to add (0 adds nothing)
 * @param n_points points per frame (>= 1)
 * @param lo_db lower edge of row 0, finite
 * @param step_db level resolution, finite and > 0
 * @param n_levels rows (>= 1)
 * @param counts n_levels * n_points counts
 * @return 0, or ERR_INVAL (nothing added)
 */
QN_API int meas_persistence_add(const float *levels_db, size_t n_frames, size_t n_points, double lo_db,
                                double step_db, size_t n_levels, uint64_t *counts);

/** Mantissa bits of a float32 power that, with its exponent, name its cell. */
#define MEAS_POWER_MANTISSA_BITS 9
/** Cells of the instantaneous-power histogram: 256 exponents of 2^9 cells.
 * A cell spans a power ratio of at most 1 + 2^-9 (0.0085 dB). */
#define MEAS_POWER_CELLS (256u << MEAS_POWER_MANTISSA_BITS)

/**
 * Instantaneous power: for each of n cf32 samples, p = re * re + im * im in
 * float32, and counts[bits(p) >> (23 - MEAS_POWER_MANTISSA_BITS)] is
 * incremented (bits(p) the IEEE-754 bits of p: the cell index orders like
 * the power; cells from 255 << MEAS_POWER_MANTISSA_BITS on hold infinite and
 * NaN powers). The exact sum of the finite powers is kept as whole numbers:
 * mantissa_sums[e] adds the 24-bit significand (the 23-bit fraction for
 * e = 0) of every p of biased exponent e < 255, so the sum is
 * sum_e mantissa_sums[e] * 2^(max(e, 1) - 150). A call adds fewer than 2^40
 * samples to one exponent before its sum could overflow; callers add the
 * counts of separate calls in wider integers.
 * @param iq n interleaved cf32 samples
 * @param n samples
 * @param counts MEAS_POWER_CELLS counts
 * @param mantissa_sums 256 sums
 * @return 0, or ERR_INVAL for a NULL argument
 */
QN_API int meas_power_histogram_add(const float *iq, size_t n, uint64_t *counts, uint64_t *mantissa_sums);

/* ==== Spectrum analyser core (specan) ===================================== */

/* Bench-analyser controls over a cf32 stream: the down-converter mixes
 * center to DC (norm_freq (src_center - center) / fs) and decimates to
 * fs_out = 1.28 * span (or fs when fs < 1.28 * span) through a plain
 * converter without droop compensation, so a single CIC stage droops towards
 * the display edges. Decimated samples collect until one block of n * navg
 * is pending; the newest whole block then makes one frame: navg segments of
 * n samples (n the power of two >= fs_out / rbw, at least 2), windowed,
 * zero-padded to nfft = 2n and averaged, the central display_size bins
 * (+-0.390625 * fs_out) cropped and converted to dB in single precision:
 * 10 * log10f(power / full_scale^2 + 1e-20) + offset_db. A complex tone of
 * amplitude full_scale on a bin reads 0 dBFS where the chain is flat.
 * Display bin i lies at center + (i - (display_size - 1) / 2) * fs_out / nfft. */
typedef struct specan_t specan_t;

/* window: WINDOW_HANN, WINDOW_KAISER (beta bisected so that the window's
 * noise bandwidth matches rbw; 0 when no widening is needed) or
 * WINDOW_BLACKMAN_HARRIS. bits != 0 sets the 0 dBFS reference to 2^(bits-1)
 * and ignores full_scale. NULL unless fs, span and rbw are finite and > 0,
 * src_center, center and offset_db are finite,
 * fs_out / rbw <= 2^27, navg >= 1, bits <= 64, full_scale is finite (and
 * > 0 when bits is 0), full_scale^2 and its reciprocal are finite and
 * non-zero in float32, n * navg and the state blob fit; NULL also when
 * memory runs out. With n = 2 the display keeps 3 bins inside the 4.
 * @param fs input rate, Hz
 * @param span display span, Hz
 * @param rbw resolution bandwidth, Hz
 * @param src_center frequency at the input's DC, Hz
 * @param center display centre, Hz
 * @param offset_db added to every level, dB
 * @param full_scale amplitude of 0 dBFS
 * @param bits ADC bits, or 0 to use full_scale
 * @param window WINDOW_HANN, WINDOW_KAISER or WINDOW_BLACKMAN_HARRIS
 * @param navg segments averaged per frame */
QN_API specan_t *specan_create(double fs, double span, double rbw, double src_center, double center,
                               double offset_db, double full_scale, uint64_t bits, int window, uint64_t navg);
/* The geometry specan_create gives a core (specan_plan). */
typedef struct specan_plan_t {
  double fs_out;       /* rate into the transform, S/s */
  double bin_hz;       /* transform bin spacing, fs_out / nfft, Hz */
  size_t n;            /* segment length, samples at fs_out */
  size_t nfft;         /* transform length, 2n */
  size_t display_size; /* display bins per frame (specan_execute_max_out) */
  size_t block;        /* samples at fs_out per frame, n * navg */
} specan_plan_t;
/* What specan_create builds from these rate settings, found without
 * building it (nothing is allocated): the core decimates to fs_out = fs, or
 * 1.28 * span when that is lower, and transforms segments of n samples (the
 * smallest power of two >= fs_out / rbw, at least 2) zero-padded to 2n.
 * @return 0 with *plan filled; ERR_INVAL, plan unchanged, when plan is NULL
 * or specan_create refuses fs, span, rbw or navg for their values (finite
 * and > 0, fs_out / rbw <= 2^27, navg >= 1, n * navg fits).
 * @param fs input rate, Hz
 * @param span display span, Hz
 * @param rbw resolution bandwidth, Hz
 * @param navg segments averaged per frame
 * @param plan receives the plan */
QN_API int specan_plan(double fs, double span, double rbw, uint64_t navg, specan_plan_t *plan);
QN_API void specan_destroy(specan_t *s);
/* Resets the down-converter and the PSD estimator and drops pending
 * samples: the next frame needs a whole new block. */
QN_API void specan_reset(specan_t *s);
/* Phase-continuous retune of the display centre; pending samples are
 * dropped so the next frame holds only samples mixed at the new frequency.
 * Span and rbw need a new core. A centre that is not finite is ignored.
 * @param center the new display centre, Hz */
QN_API void specan_retune(specan_t *s, double center);
/* Consumes all n_in inputs. Returns 0 until a block completes, then writes
 * min(display_size, out_cap) values of the frame made from the newest whole
 * block (older whole blocks are dropped; out_cap 0 consumes the frame and
 * writes nothing). Two work buffers grow on demand and keep their size; when
 * one cannot grow, 0 is returned (the decimated samples of this call are then
 * lost, those already pending stay) and the core stays usable. */
QN_API size_t specan_execute(specan_t *s, const cf32 *in, size_t n_in, float *out, size_t out_cap);
/* display_size. */
QN_API size_t specan_execute_max_out(const specan_t *s);
/* Blob "SPAN" v1: the "DDC_" blob, the "PSD " blob (the last frame's
 * average), the pending count (u64), then n * navg cf32 slots holding the
 * pending samples and zeros: one fixed length. Refused (ERR_INVAL, nothing
 * changed) for a pending count above n * navg; restoring may allocate the
 * pending buffer (ERR_INVAL when that fails). */
QN_API size_t specan_state_bytes(const specan_t *s);
QN_API void specan_get_state(const specan_t *s, void *blob);
QN_API int specan_set_state(specan_t *s, const void *blob);

/* The decimation chain's magnitude response at each display bin, in dB:
 * 20 * log10 |H(f)| with f the bin's offset from the display centre, from the
 * stage plan of the core's converter (a CIC stage's closed form and its
 * compensator, the half-band taps, the resampler's bank as one prototype;
 * images folding in from outside the span are not counted). Subtracting it
 * from a frame makes a tone read its true level anywhere in the span. Writes
 * min(display_size, out_cap) values, floored at -200 dB, and returns that
 * count; 0 when memory runs out. The core is only read: its frames and state
 * are unchanged. */
QN_API size_t specan_response_db(const specan_t *s, float *out, size_t out_cap);

/* ==== Measurement-grade spectrum analyser (analyser) ====================== */

/** @defgroup analyser Measurement-grade spectrum analyser
 * A spectrum analyser whose chain adds nothing a user could mistake for a
 * signal: the input is mixed by a double-precision oscillator whose phase is
 * a pure function of the absolute sample index (re-anchored every 1024
 * samples), decimated by 2^K through K half-band filters with at least
 * 143 dB of stopband (computed on their float taps) over everything that
 * folds near the display, the fs/2 zone of every stage included, then
 * windowed, zero-padded and transformed; no quantiser, no per-bin
 * correction. The chain is flat to well within +-0.01 dB over the display
 * and over a guard beyond each edge: the distance at which the window's
 * skirt falls 141 dB under a tone's peak (a few bins for Kaiser beta 20,
 * about 310 RBW for Blackman-Harris). The decimation is the widest that
 * keeps every image and wrapped skirt beyond the guard (for a rectangle,
 * whose skirt never falls that far, none, unless the segment would then be
 * too long), so the display shows what a full-rate analyser with the same
 * window shows. Measured against a float64 one (bench/chain_floor.py, fs
 * 2.048 MS/s, spans 200 kHz to 1 kHz): where it reads under -140 dBc, a
 * 0 dBFS tone anywhere leaves at most -136.5 dBc on max hold (-137.3 dBc on
 * a 64-frame mean) with the default window, within +3.4 dB (+1.4 dB) of its
 * reading where it reads more; with Kaiser beta 20 at most -140.1 dBc on
 * max hold (-142.7 dBc on the mean), the float32 transform's own images,
 * and a -6 dBFS tone inside keeps a spur-free range of 139.5-142.8 dB on
 * max hold, 143.0-145.0 dB on the mean. Tones at and near +-fs/2 leave
 * -149.5 dBc or less.
 *
 * Frames: decimated sample j (rate fs_out = fs / 2^K) is the output whose
 * newest input is absolute sample 2^K * j + 2^K - 1. Frame k is the window
 * over decimated samples [k * h, k * h + segment), h the hop at fs_out, so
 * frame boundaries, decimation phase and oscillator phase depend only on
 * absolute indices: how a caller splits its input never changes a frame,
 * and an analyser started at any index reproduces a serial run's frames bit
 * for bit once its `memory` samples of warm-up have passed. A frame is
 * emitted only when its whole history (segment plus `memory`) lies at or
 * after the create/reset start and the last retune: no frame carries the
 * chain's start-up transient.
 *
 * Levels: a complex tone of amplitude 1 reads 0 dBFS on its bin; dBFS/Hz
 * divides by the realised noise bandwidth; dBm units add ref_dbm and the
 * calibration table's gain at each display point (linear in dB between the
 * table's points, held beyond its ends). Power is floored at 1e-20 (-200 dB).
 * Non-finite input samples are replaced by 0 and counted; every frame whose
 * history holds one is flagged and left out of trace averages and holds.
 * @{ */
/** The analyser (analyser_create). */
typedef struct analyser_t analyser_t;

enum { ANALYSER_RECT = 0, ANALYSER_HANN = 1, ANALYSER_BLACKMAN_HARRIS = 2, ANALYSER_FLATTOP = 3,
       ANALYSER_KAISER = 4, ANALYSER_GAUSSIAN = 5 };
enum { ANALYSER_PEAK = 0, ANALYSER_NEGPEAK = 1, ANALYSER_SAMPLE = 2, ANALYSER_RMS = 3, ANALYSER_AVERAGE = 4 };
enum { ANALYSER_WRITE = 0, ANALYSER_POWER_AVERAGE = 1, ANALYSER_LOG_AVERAGE = 2, ANALYSER_MAX_HOLD = 3,
       ANALYSER_MIN_HOLD = 4 };
enum { ANALYSER_DBFS = 0, ANALYSER_DBFS_HZ = 1, ANALYSER_DBM = 2, ANALYSER_DBM_HZ = 3 };

/** Creation parameters. Fill with analyser_config_init, then set fields. */
typedef struct analyser_config_t {
  double fs;           /**< input rate, S/s, finite and > 0 */
  double span;         /**< display width, Hz, in (0, fs]; 0 selects fs (no decimation) */
  double centre;       /**< display centre relative to the input's centre, Hz; |centre| + span/2 <= fs/2 */
  double rbw;          /**< requested noise bandwidth, Hz; 0 selects span / 500 */
  int window;          /**< ANALYSER_RECT .. ANALYSER_GAUSSIAN */
  double kaiser_beta;  /**< Kaiser beta in [0, 50] (ANALYSER_KAISER only) */
  double overlap;      /**< fraction of a segment shared by neighbours, [0, 1); negative: the window's default */
  size_t points;       /**< display points, >= 2; 0: one per bin across the span */
  int detector;        /**< ANALYSER_PEAK .. ANALYSER_AVERAGE */
  int trace;           /**< ANALYSER_WRITE .. ANALYSER_MIN_HOLD */
  uint64_t averages;   /**< frames of the count average, >= 1 (exponential after) */
  int unit;            /**< ANALYSER_DBFS .. ANALYSER_DBM_HZ */
  double ref_dbm;      /**< level of 0 dBFS in dBm (dBm units) */
  const double *cal_freq;    /**< calibration points, Hz relative to the input's centre, increasing; may be NULL */
  const double *cal_gain_db; /**< gain added at each calibration point, dB (dBm units) */
  size_t cal_len;            /**< number of calibration points; 0: none */
  int64_t start;       /**< absolute index of the first input sample, >= 0 */
} analyser_config_t;

/** Fills cfg with the defaults for input rate fs: whole band, centre 0,
 * default rbw, Blackman-Harris, default overlap, one point per bin, peak
 * detector, write trace, 1 average, dBFS, no calibration, start 0.
 * @param cfg receives the defaults; NULL does nothing.
 * @param fs input rate, S/s */
QN_API void analyser_config_init(analyser_config_t *cfg, double fs);
/** Why a configuration would be refused.
 * @return NULL when analyser_create would accept cfg (memory permitting),
 * else a static one-line reason ("span must be in (0, fs]", ...). A NULL cfg
 * gives a reason too. */
QN_API const char *analyser_config_check(const analyser_config_t *cfg);
/** The geometry analyser_create gives an analyser (analyser_config_plan);
 * each field is what the query of the same name returns once it is made. */
typedef struct analyser_plan_t {
  double fs_out;      /**< rate into the transform, S/s (analyser_fs_out) */
  double rbw;         /**< realised noise bandwidth, Hz (analyser_rbw): enbw_bins * fs_out / segment */
  double enbw_bins;   /**< the window's noise bandwidth, in bins of the segment */
  double bin_hz;      /**< transform bin spacing, fs_out / nfft, Hz */
  size_t decimation;  /**< 2^K of the half-band chain (analyser_decimation) */
  size_t segment;     /**< window length, samples at fs_out (analyser_segment) */
  size_t nfft;        /**< zero-padded transform length (analyser_nfft) */
  size_t hop;         /**< input samples between frames (analyser_hop) */
  size_t points;      /**< display points per frame (analyser_points) */
  uint64_t memory;    /**< input samples of history a frame needs before its segment (analyser_memory) */
  uint64_t delay;     /**< the chain's group delay, input samples (analyser_delay) */
} analyser_plan_t;
/** What analyser_create would build from cfg, found without building it
 * (nothing is allocated), so that a host can check a configuration's size
 * before committing memory to it.
 * @return 0 with *plan filled; ERR_INVAL, plan unchanged, when cfg or plan
 * is NULL or analyser_config_check refuses cfg.
 * @param cfg the configuration
 * @param plan receives the plan */
QN_API int analyser_config_plan(const analyser_config_t *cfg, analyser_plan_t *plan);
/** Writes min(n, out_cap) values of the n-point periodic window the
 * analyser applies (ANALYSER_RECT .. ANALYSER_GAUSSIAN; Kaiser of the given
 * beta), as it applies them: each computed in double, rounded to float.
 * @return the count written; 0 when out is NULL, the window is unknown or a
 * Kaiser beta lies outside [0, 50].
 * @param window ANALYSER_RECT .. ANALYSER_GAUSSIAN
 * @param kaiser_beta the Kaiser window's beta (ANALYSER_KAISER only)
 * @param n the window length
 * @param out receives the values
 * @param out_cap room in out */
QN_API size_t analyser_window_values(int window, double kaiser_beta, size_t n, float *out, size_t out_cap);
/** @return a new analyser, or NULL when analyser_config_check refuses cfg or
 * memory runs out (nothing leaks). The calibration arrays are copied. All
 * storage is allocated here: streaming never allocates.
 * @param cfg the configuration (see analyser_config_t) */
QN_API analyser_t *analyser_create(const analyser_config_t *cfg);
/** Frees the analyser; NULL does nothing. */
QN_API void analyser_destroy(analyser_t *a);
/** Back to the state after create: position = start, traces cleared,
 * histories zeroed, the centre given at create, counters zeroed. NULL does nothing. */
QN_API void analyser_reset(analyser_t *a);
/** Moves the display centre (Hz relative to the input's centre); frames whose
 * history reaches before the current position are not emitted.
 * @return 0, or ERR_INVAL (nothing changed) for a NULL handle or a centre
 * that is not finite or puts the display outside the input band.
 * @param centre the new display centre, Hz relative to the input's centre */
QN_API int analyser_retune(analyser_t *a, double centre);
/** Consumes all n_in samples and writes each completed frame's points
 * (analyser_points floats per frame, frame after frame) while fewer than
 * max_frames have been written; frames past max_frames are dropped (size the
 * output with analyser_execute_max_out). flags, if not NULL, receives one
 * byte per written frame: 1 when the frame's history held non-finite input.
 * @return frames written; 0 for a NULL handle, or NULL in with n_in > 0, or
 * NULL out with max_frames > 0 (nothing consumed then).
 * @param in n_in input samples
 * @param n_in number of input samples
 * @param out room for max_frames * analyser_points floats
 * @param flags room for max_frames bytes, or NULL
 * @param max_frames most frames to write */
QN_API size_t analyser_execute(analyser_t *a, const cf32 *in, size_t n_in, float *out, uint8_t *flags,
                               size_t max_frames);
/** analyser_execute that also writes, when power is not NULL, each written
 * frame's detected power per display point (analyser_points doubles per
 * frame, frame after frame): linear, a complex tone of amplitude 1 reads 1.0
 * on its bin, before the unit and calibration offsets, the 1e-20 floor and
 * the trace (the value whose level a "write" trace shows). With power NULL
 * it is analyser_execute. The points written to out are analyser_execute's,
 * bit for bit.
 * @return frames written; 0 as for analyser_execute (a NULL power is allowed).
 * @param in n_in input samples
 * @param n_in number of input samples
 * @param out room for max_frames * analyser_points floats
 * @param power room for max_frames * analyser_points doubles, or NULL
 * @param flags room for max_frames bytes, or NULL
 * @param max_frames most frames to write */
QN_API size_t analyser_execute_power(analyser_t *a, const cf32 *in, size_t n_in, float *out, double *power,
                                     uint8_t *flags, size_t max_frames);
/** Levels of powers as analyser_execute writes a frame's: out[i] =
 * 10 log10(max(float(power[i]), 1e-20)) + the unit and calibration offset of
 * display point i, the same bits as a frame's point i with that detected
 * power. For a trace folded outside the analyser (a power average of
 * analyser_execute_power's frames). Reads nothing but the configuration:
 * callable from several threads at once.
 * @return min(n, analyser_points) values written; 0 for a NULL argument.
 * @param power n detected powers, point 0 first
 * @param out room for n floats
 * @param n number of points */
QN_API size_t analyser_levels(const analyser_t *a, const double *power, float *out, size_t n);
/** @return the number of frames the next n_in input samples complete (the
 * exact capacity for analyser_execute); 0 for NULL. */
QN_API size_t analyser_execute_max_out(const analyser_t *a, size_t n_in);
/** Geometry and counters of an analyser (0 for a NULL handle).
 * fs_out: rate into the transform; rbw: realised noise bandwidth, Hz;
 * span, centre (follows retune), overlap (realised, 1 - hop/segment);
 * segment: transform input length at fs_out; nfft: zero-padded transform
 * length; hop: input samples between frames; decimation: 2^K; points:
 * display points per frame; delay: group delay of the chain, input samples
 * (decimated sample j shows the input around absolute index
 * 2^K * j + 2^K - 1 - delay); memory: input samples of history a frame
 * depends on before its own segment (the warm-up a parallel worker needs);
 * frames: global index of the next frame; position: absolute index of the
 * next input sample; nonfinite: input samples replaced by 0 so far.
 * @return the rate into the transform, S/s */
QN_API double analyser_fs_out(const analyser_t *a);
/* @return the realised noise bandwidth, Hz */
QN_API double analyser_rbw(const analyser_t *a);
/* @return the display span, Hz */
QN_API double analyser_span(const analyser_t *a);
/* @return the display centre, Hz relative to the input's centre (follows retune) */
QN_API double analyser_centre(const analyser_t *a);
/* @return the realised overlap, 1 - hop / segment */
QN_API double analyser_overlap(const analyser_t *a);
/* @return the transform input length, samples at fs_out */
QN_API size_t analyser_segment(const analyser_t *a);
/* @return the zero-padded transform length */
QN_API size_t analyser_nfft(const analyser_t *a);
/* @return the input samples between successive frames */
QN_API size_t analyser_hop(const analyser_t *a);
/* @return the decimation 2^K of the half-band chain */
QN_API size_t analyser_decimation(const analyser_t *a);
/* @return the display points per frame */
QN_API size_t analyser_points(const analyser_t *a);
/* @return the chain's group delay, input samples */
QN_API uint64_t analyser_delay(const analyser_t *a);
/* @return the input samples of history a frame needs before its segment */
QN_API uint64_t analyser_memory(const analyser_t *a);
/* @return the global index of the next frame */
QN_API uint64_t analyser_frames(const analyser_t *a);
/* @return the absolute index of the next input sample */
QN_API uint64_t analyser_position(const analyser_t *a);
/* @return the input samples replaced by 0 so far */
QN_API uint64_t analyser_nonfinite(const analyser_t *a);
/** @return the absolute input index one past the last sample frame k
 * depends on (2^K * (k * hop_out + segment)); 0 for NULL or when it would
 * not fit in 63 bits.
 * @param k the frame's global index */
QN_API uint64_t analyser_frame_end(const analyser_t *a, uint64_t k);
/** Writes min(points, out_cap) display frequencies, Hz relative to the
 * input's centre: point i at centre - span/2 + i * span / (points - 1).
 * @return the count written; 0 for NULL arguments. */
QN_API size_t analyser_frequencies(const analyser_t *a, double *out, size_t out_cap);
/** Which transform bins each display point combines (its detector's
 * bins): point i takes bins [lo[i], hi[i]), counted from the lowest bin any
 * point uses; the sample detector reads the bin nearest the point. Writes
 * min(points, cap) pairs.
 * @return the count written; 0 for NULL arguments.
 * @param lo receives each point's first bin
 * @param hi receives one past each point's last bin
 * @param cap room in lo and hi */
QN_API size_t analyser_point_bins(const analyser_t *a, uint32_t *lo, uint32_t *hi, size_t cap);
/** Blob "ANLS" v1: position, valid-from index, next frame, last non-finite
 * index, non-finite count, current centre, trace count, the half-band
 * histories, the segment ring and the trace. No children (the chain's
 * stages are internal). Refused (ERR_INVAL, nothing changed) when the
 * counters are inconsistent or the centre is out of band. Restore never allocates. */
QN_API size_t analyser_state_bytes(const analyser_t *a);
QN_API void analyser_get_state(const analyser_t *a, void *blob);
QN_API int analyser_set_state(analyser_t *a, const void *blob);

/** Raw IQ formats read by iq_convert and analyser_execute_iq: interleaved
 * real then imaginary components, native byte order. */
enum { IQ_CF32 = 0, IQ_CU8 = 1, IQ_CS8 = 2, IQ_CS16 = 3 };

/** Bytes of one sample of a raw IQ format.
 * @return 8, 2, 2 or 4 for IQ_CF32, IQ_CU8, IQ_CS8, IQ_CS16; 0 for any other
 * format.
 * @param format IQ_CF32 .. IQ_CS16 */
QN_API size_t iq_sample_bytes(int format);

/** Converts n raw samples into cf32: each component v becomes
 * ((float)v - centre) * mult, the subtraction then the product in single
 * precision (a recording's codes in units of full scale: centre 127.5 and
 * mult 1/128 for offset-binary bytes).
 * @return n; 0 (nothing written) for an unknown format, a NULL argument with
 * n > 0, or in not aligned to its component type.
 * @param format IQ_CF32 .. IQ_CS16
 * @param in n samples (2 n components)
 * @param n number of samples
 * @param centre raw value of zero
 * @param mult scale applied after the centre is taken off
 * @param out room for n samples; may not overlap in */
QN_API size_t iq_convert(int format, const void *in, size_t n, float centre, float mult, cf32 *out);

/** Power sums kept by analyser_execute_iq over the frames it writes, for a
 * power average folded outside the analyser. A frame counts when every point
 * it writes is finite: its detected powers (as analyser_execute_power writes
 * them) go to sum when it is not flagged, to sum_flagged when it is. The
 * first frame of a sum (its count 0) sets it, later ones add point by point,
 * frame after frame: the float64 additions of a plain running sum. */
typedef struct analyser_power_sum_t {
  double *sum;              /**< analyser_points doubles, never NULL */
  double *sum_flagged;      /**< analyser_points doubles, or NULL: flagged frames are not summed */
  uint64_t frames;          /**< frames in sum */
  uint64_t frames_flagged;  /**< frames in sum_flagged */
} analyser_power_sum_t;

/** analyser_execute on raw IQ: the samples iq_convert makes of in (a few
 * thousand at a time, through the analyser's own buffer, so that no
 * converted copy of the input is made), the same frames and flags bit for
 * bit; with sum not NULL each written frame is also added to it as
 * analyser_power_sum_t says.
 * @return frames written; 0 (nothing consumed) for the cases of
 * analyser_execute, an unknown format, in not aligned to its component type,
 * or a sum whose sum is NULL.
 * @param in n_in samples of the format
 * @param n_in number of input samples
 * @param format IQ_CF32 .. IQ_CS16
 * @param centre raw value of zero (see iq_convert)
 * @param mult scale after the centre (see iq_convert)
 * @param out room for max_frames * analyser_points floats
 * @param flags room for max_frames bytes, or NULL
 * @param max_frames most frames to write
 * @param sum power sums to add the written frames to, or NULL */
QN_API size_t analyser_execute_iq(analyser_t *a, const void *in, size_t n_in, int format, float centre, float mult,
                                  float *out, uint8_t *flags, size_t max_frames, analyser_power_sum_t *sum);
/** @} */

/* ==== Constant-false-alarm-rate detector (cfar) =========================== */

/** @defgroup cfar Constant-false-alarm-rate detector
 * Finds the cells of a time-frequency plane that stand out of their local
 * noise with a false-alarm probability per cell the caller sets. Input is
 * frames of `bins` linear powers (analyser_execute_power's detected powers,
 * or any others), one frame after another.
 *
 * Cell (t, i) is tested against the training cells around it: frames
 * t - W_t .. t + W_t and bins i - W_f .. i + W_f (W = guard + train), less
 * the guard block frames t - G_t .. t + G_t by bins i - G_f .. i + G_f, which
 * holds the cell itself and the cells its own signal leaks into (the window's
 * main lobe, overlapping frames). Cells outside the plane (the band's edges,
 * frames before the first or after the end given by cfar_flush) are simply
 * absent; the threshold factor is set for each training count, so the rate
 * holds at the edges too. A frame is tested as soon as its W_t later frames
 * are in (cfar_latency), so a cell's verdict depends only on the frames
 * within W_t of it: a run started W_t frames before a task's first frame
 * gives that task the serial run's verdicts.
 *
 * Noise model: each cell value is a mean of K independent exponential powers
 * (cell_averages: a Gamma law of shape K; K = 1 for one bin of one frame),
 * as meas_noise_bias_db counts them. Cell averaging (CFAR_CELL_AVERAGE)
 * estimates the noise by the mean Z/n of the n training cells; when those
 * are correlated (overlapping frames, zero-padded bins) their mean holds
 * fewer independent powers than n K, and training_averages gives how many
 * for the full interior count N (counts at the edges scale it by n / N).
 * The cell hits when its power exceeds alpha Z / n, alpha solving
 * I_{1/(1+c)}(S, K) = pfa with c = alpha K / S (S the shape of the mean,
 * I the regularised incomplete beta function): exact for Gamma-distributed
 * cells; for K = 1 and independent cells, (1 + alpha / n)^-n = pfa.
 * Ordered statistic (CFAR_ORDERED_STATISTIC) estimates the noise by the k-th
 * smallest training value Y, k = ceil(rank * n), robust to other signals and
 * clutter edges in the training cells; the cell hits above alpha Y, alpha
 * solving pfa = integral over y of f_k(y) Q(K, alpha y) dy, f_k the density
 * of the k-th of n Gamma(K) values and Q the upper regularised incomplete
 * gamma function (for K = 1 it is prod_{j<k} (n - j) / (n - j + alpha)).
 * Training cells are taken as independent there.
 *
 * Powers must be finite and >= 0; others count as 0 and never hit.
 * @{ */
/** The detector (cfar_create). */
typedef struct cfar_t cfar_t;

enum { CFAR_CELL_AVERAGE = 0, CFAR_ORDERED_STATISTIC = 1 };

/** Creation parameters. Fill with cfar_config_init, then set fields. */
typedef struct cfar_config_t {
  size_t bins;               /**< cells per frame, >= 1 */
  int method;                /**< CFAR_CELL_AVERAGE or CFAR_ORDERED_STATISTIC */
  double pfa;                /**< false-alarm probability per cell, in [1e-15, 0.5] */
  size_t guard_bins;         /**< G_f, each side of the cell */
  size_t guard_frames;       /**< G_t, each side of the cell */
  size_t train_bins;         /**< training bins beyond the guard, each side */
  size_t train_frames;       /**< training frames beyond the guard, each side */
  double cell_averages;      /**< K, independent powers in each cell value, in [1, 1e6] */
  double training_averages;  /**< S for the full training count N, in [K, N K]; 0: independent cells (N K) */
  double rank;               /**< ordered statistic: k = ceil(rank * n), rank in (0, 1] */
} cfar_config_t;

/** Fills cfg with the defaults for frames of `bins` cells: cell averaging,
 * pfa 1e-6, 2 guard and 8 training bins, 1 guard and 2 training frames each
 * side, K = 1, independent training cells, rank 0.75.
 * @param cfg receives the defaults; NULL does nothing
 * @param bins cells per frame */
QN_API void cfar_config_init(cfar_config_t *cfg, size_t bins);
/** Fills the cell geometry of cfg for frames of `bins` cells spaced
 * spacing_hz apart with noise bandwidth rbw_hz, segment samples per frame
 * and hop samples between frames (both at one rate): the guard covers the
 * cells within two resolution bandwidths (a tone's main lobe) and the
 * frames whose segments overlap the cell's, and the training reaches 4
 * times the guard in frequency (at least 8 bins) and 2 frames past the
 * guard in time, the training (then the guard) cut so that 2 (guard +
 * train) + 1 <= bins where the plane is narrower; K = 1 and independent
 * training cells (set cell_averages
 * and training_averages from the noise model of the frames when bins or
 * frames are averaged or correlated). Leaves method, pfa and rank as they are.
 * @param cfg the configuration to fill
 * @param bins cells per frame
 * @param rbw_hz the frames' noise bandwidth, Hz
 * @param spacing_hz the cells' spacing, Hz
 * @param segment samples per frame
 * @param hop samples between frames (at the segment's rate)
 * @return 0, or ERR_INVAL (cfg unchanged) for a NULL cfg, a non-positive
 * rbw or spacing, more than 512 cells per RBW, or a zero segment or hop. */
QN_API int cfar_config_size(cfar_config_t *cfg, size_t bins, double rbw_hz, double spacing_hz, size_t segment,
                            size_t hop);
/** cfar_config_size for the frames of analyser a (one cell per display
 * point, its realised RBW, point spacing, segment and hop).
 * @param cfg the configuration to fill
 * @param a the analyser whose frames are searched
 * @return 0, or ERR_INVAL for a NULL argument. */
QN_API int cfar_config_for_analyser(cfar_config_t *cfg, const analyser_t *a);
/** @return NULL when cfar_create would accept cfg (memory permitting), else
 * a static one-line reason. A NULL cfg gives a reason too. */
QN_API const char *cfar_config_check(const cfar_config_t *cfg);
/** @return a new detector, or NULL when cfar_config_check refuses cfg or
 * memory runs out. Every threshold factor is solved here, and all storage
 * allocated: streaming never allocates. */
QN_API cfar_t *cfar_create(const cfar_config_t *cfg);
/** Frees the detector; NULL does nothing. */
QN_API void cfar_destroy(cfar_t *c);
/** Back to the state after create: no frames held. NULL does nothing. */
QN_API void cfar_reset(cfar_t *c);
/** Takes n_frames frames of `bins` powers and writes the verdicts of each
 * frame that becomes testable while fewer than max_frames were written
 * (later ones are tested and dropped; size with n_frames + cfar_pending):
 * hits[f * bins + i] = 1 when the cell hit, else 0; noise, if not NULL, the
 * noise estimate (Z / n, or Y scaled to the noise mean for the ordered
 * statistic; NaN where no training cell exists).
 * @return frames written; 0 for a NULL handle, NULL power with n_frames > 0
 * or NULL hits with max_frames > 0 (nothing taken then).
 * @param c the detector
 * @param power n_frames frames of cfar_bins powers, frame after frame
 * @param n_frames frames given
 * @param hits room for max_frames * cfar_bins verdicts
 * @param noise room for max_frames * cfar_bins estimates, or NULL
 * @param max_frames most frames to write */
QN_API size_t cfar_execute(cfar_t *c, const double *power, size_t n_frames, uint8_t *hits, double *noise,
                           size_t max_frames);
/** Ends the plane: the frames held (cfar_pending) are tested without later
 * frames and written as cfar_execute writes them. Frames given afterwards
 * start a new plane, as after cfar_reset.
 * @param c the detector
 * @param hits room for max_frames * cfar_bins verdicts
 * @param noise room for max_frames * cfar_bins estimates, or NULL
 * @param max_frames most frames to write
 * @return frames written; 0 for a NULL handle or NULL hits with max_frames > 0. */
QN_API size_t cfar_flush(cfar_t *c, uint8_t *hits, double *noise, size_t max_frames);
/* @return frames given but not yet tested (at most cfar_latency); 0 for NULL */
QN_API size_t cfar_pending(const cfar_t *c);
/* @return W_t, the frames a verdict waits for; 0 for NULL */
QN_API size_t cfar_latency(const cfar_t *c);
/* @return cells per frame; 0 for NULL */
QN_API size_t cfar_bins(const cfar_t *c);
/* @return N, the training cells of a cell away from every edge; 0 for NULL */
QN_API size_t cfar_training_cells(const cfar_t *c);
/** Threshold over the noise estimate for a cell with n training cells (the
 * cell hits when its power exceeds this times its noise estimate).
 * @param c the detector
 * @param n training cells
 * @return the factor; NaN for NULL or a count no cell of this plane has */
QN_API double cfar_threshold_factor(const cfar_t *c, size_t n);
/** False-alarm probability of cell averaging: a Gamma(K) cell against alpha
 * times the mean of training cells whose mean has shape S (n K for n
 * independent cells).
 * @param alpha threshold over the training mean
 * @param cell_averages K, the cell's Gamma shape
 * @param training_shape S, the training mean's Gamma shape
 * @return the probability; NaN for arguments out of range (K, S > 0, alpha >= 0) */
QN_API double cfar_ca_false_alarm(double alpha, double cell_averages, double training_shape);
/** False-alarm probability of the ordered statistic: a Gamma(K) cell
 * against alpha times the k-th smallest of n independent Gamma(K) values,
 * by quadrature (to 1e-6 relative or better for results above 1e-15).
 * @param alpha threshold over the k-th value
 * @param cell_averages K, the cells' Gamma shape
 * @param n training values
 * @param k the rank taken
 * @return the probability; NaN for arguments out of range (1 <= k <= n <=
 * 8192, K > 0, alpha >= 0) */
QN_API double cfar_os_false_alarm(double alpha, double cell_averages, size_t n, size_t k);
QN_API size_t cfar_state_bytes(const cfar_t *c);
QN_API void cfar_get_state(const cfar_t *c, void *blob);
QN_API int cfar_set_state(cfar_t *c, const void *blob);
/** @} */

/* ==== Zero span (zero_span) =============================================== */

/** @defgroup zero_span Zero span
 * The power of one channel against time: the input is moved by -freq to DC
 * by a double-precision oscillator whose phase is exactly k * step for
 * absolute sample k (re-anchored every 1024 samples), filtered by a
 * Kaiser-windowed low-pass (kaiser_beta, kaiser_num_taps, kaiser_window;
 * odd length, DC gain 1, passband edge channel_bw / 2, stopband from
 * channel_bw / 2 * (1 + transition) at stopband_db) and decimated; each
 * output is the filtered sample's power |y|^2 (a tone of amplitude A in the
 * channel reads A^2). Output k's newest input is zero_span_output_index(k),
 * an absolute index on a grid of the decimation: how input is split, or
 * where a run starts, never changes an output, once the filter's history
 * (taps samples) lies at or after start. Outputs lag the signal by
 * zero_span_delay input samples. Double precision throughout.
 * @{ */
/** The zero span (zero_span_create). */
typedef struct zero_span_t zero_span_t;

/** Creation parameters. Fill with zero_span_config_init, then set fields. */
typedef struct zero_span_config_t {
  double fs;            /**< input rate, S/s */
  double freq;          /**< channel centre relative to the input's centre, Hz */
  double channel_bw;    /**< channel width, Hz, in (0, fs) */
  double transition;    /**< transition width over channel_bw / 2, in [0.01, 1] */
  double stopband_db;   /**< stopband attenuation, dB, in [40, 150] */
  size_t decimation;    /**< inputs per output; 0: the largest that keeps the stopband edge below the output Nyquist */
  int64_t start;        /**< absolute index of the first input, >= 0 */
} zero_span_config_t;

/** Defaults for input rate fs: channel fs / 10 at 0 Hz, transition 0.25,
 * 110 dB stopband, automatic decimation, start 0.
 * @param cfg receives the defaults; NULL does nothing
 * @param fs input rate, S/s */
QN_API void zero_span_config_init(zero_span_config_t *cfg, double fs);
/** @return NULL when zero_span_create would accept cfg, else a one-line reason. */
QN_API const char *zero_span_config_check(const zero_span_config_t *cfg);
/** @return a new zero span, or NULL when refused or out of memory. */
QN_API zero_span_t *zero_span_create(const zero_span_config_t *cfg);
QN_API void zero_span_destroy(zero_span_t *z);
/** Back to the state after create. NULL does nothing. */
QN_API void zero_span_reset(zero_span_t *z);
/** Consumes n_in samples and writes the powers of the outputs they complete
 * while fewer than max_out were written (size with zero_span_execute_max_out).
 * @return outputs written; 0 for NULL z, NULL in with n_in > 0 or NULL power
 * with max_out > 0 (nothing consumed then).
 * @param z the zero span
 * @param in n_in input samples
 * @param n_in number of input samples
 * @param power room for max_out powers
 * @param max_out most outputs to write */
QN_API size_t zero_span_execute(zero_span_t *z, const cf32 *in, size_t n_in, double *power, size_t max_out);
/** Upper bound of the outputs n_in more samples complete; 0 for NULL. */
QN_API size_t zero_span_execute_max_out(const zero_span_t *z, size_t n_in);
/* @return the output rate, S/s; 0 for NULL */
QN_API double zero_span_rate(const zero_span_t *z);
/* @return inputs per output; 0 for NULL */
QN_API size_t zero_span_decimation(const zero_span_t *z);
/* @return the channel filter's length; 0 for NULL */
QN_API size_t zero_span_taps(const zero_span_t *z);
/* @return the filter's group delay, input samples ((taps - 1) / 2); 0 for NULL */
QN_API double zero_span_delay(const zero_span_t *z);
/** Absolute input index of output k's newest input (outputs counted from
 * the first one made after create or reset).
 * @param z the zero span
 * @param k the output
 * @return the index; 0 for NULL */
QN_API uint64_t zero_span_output_index(const zero_span_t *z, uint64_t k);
/** The channel filter's power response.
 * @param z the zero span
 * @param freq_hz frequency relative to the input's centre, Hz
 * @return dB; NaN for NULL or a non-finite frequency */
QN_API double zero_span_response_db(const zero_span_t *z, double freq_hz);
/** Blob "ZSPN" v1: position, next output index, ring head, the mixed history. */
QN_API size_t zero_span_state_bytes(const zero_span_t *z);
QN_API void zero_span_get_state(const zero_span_t *z, void *blob);
QN_API int zero_span_set_state(zero_span_t *z, const void *blob);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QUENRA_QUENRA_H */
