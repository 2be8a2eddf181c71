/*
 * channel_monitor: the power in several channels of one IQ stream, once per
 * second, as a table.
 *
 *   channel_monitor IN.cf32 FS_HZ BANDWIDTH_HZ F1_HZ [F2_HZ ...]
 *
 * IN.cf32 holds interleaved float32 I/Q at FS_HZ ('-' reads stdin, e.g. a
 * live SDR). Each F is a channel centre relative to the stream's centre; each
 * channel gets its own down-converter, decimating to BANDWIDTH_HZ. Every
 * whole second of input prints one row: the mean power of each channel's
 * samples in dBFS (a complex tone of amplitude 1 reads 0 dBFS). A trailing
 * part second prints nothing.
 *
 * All channels read the same input block; each down-converter keeps its own
 * oscillator phase and filter state, so blocks of any size give the same
 * table.
 *
 * Build against the installed library:
 *   cc -std=c11 channel_monitor.c $(pkg-config --cflags --libs quenra) -lm
 */
#include <quenra/quenra.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_CHANNELS 16
#define BLOCK 16384 /* input samples per read, at most */
/* Outputs left out of the first second: the filters start from zero, and a
 * CIC stage (offset-binary integrators) swings to full scale in its first
 * few outputs, which would mask a weak channel. */
#define SETTLE 32

typedef struct channel {
  double centre_hz;
  ddc_t *ddc;
  double energy;  /* sum of |y|^2 over this second's outputs */
  uint64_t count; /* outputs this second */
  uint64_t seen;  /* outputs since the start, for SETTLE */
} channel;

static int fail(const char *what) {
  fprintf(stderr, "channel_monitor: %s\n", what);
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 5) return fail("usage: channel_monitor IN.cf32 FS_HZ BANDWIDTH_HZ F1_HZ [F2_HZ ...]");
  const double fs = atof(argv[2]), bandwidth = atof(argv[3]);
  const int n_channels = argc - 4;
  if (!(fs >= 1) || !(bandwidth > 0) || bandwidth > fs) return fail("bad rate or bandwidth");
  if (n_channels > MAX_CHANNELS) return fail("too many channels");

  /* 1. One down-converter per channel: shift F to DC (norm_freq -F / fs)
   *    and decimate by bandwidth / fs. ddc_create refuses a rate outside
   *    2^-43 .. 2^32 by returning NULL. */
  channel ch[MAX_CHANNELS];
  memset(ch, 0, sizeof ch);
  for (int c = 0; c < n_channels; ++c) {
    ch[c].centre_hz = atof(argv[4 + c]);
    if (!(fabs(ch[c].centre_hz) < fs / 2)) return fail("a channel lies outside the stream");
    ch[c].ddc = ddc_create(-ch[c].centre_hz / fs, bandwidth / fs);
    if (!ch[c].ddc) return fail("cannot make a down-converter");
  }
  /* 2. One output buffer serves every channel: all share the rate, so the
   *    capacity hint for a whole block is the same for each. */
  const size_t out_cap = ddc_execute_max_out(ch[0].ddc, BLOCK);
  cf32 *in = malloc(BLOCK * sizeof *in), *out = malloc(out_cap * sizeof *out);
  if (!in || !out) return fail("out of memory");
  FILE *src = strcmp(argv[1], "-") == 0 ? stdin : fopen(argv[1], "rb");
  if (!src) return fail("cannot open the input");

  printf("%6s", "t/s");
  for (int c = 0; c < n_channels; ++c) printf(" %+10.1fk", ch[c].centre_hz / 1e3);
  printf("\n");

  /* 3. Reads stop at each second's boundary so that every row covers
   *    exactly fs input samples (fs rounded to whole samples). */
  const uint64_t per_second = (uint64_t)llround(fs);
  uint64_t in_second = 0, seconds = 0;
  for (;;) {
    uint64_t want = per_second - in_second;
    size_t n_in = fread(in, sizeof *in, want < BLOCK ? (size_t)want : BLOCK, src);
    if (n_in == 0) break;
    for (int c = 0; c < n_channels; ++c) {
      size_t n = ddc_execute(ch[c].ddc, in, n_in, out, out_cap);
      for (size_t k = 0; k < n; ++k, ++ch[c].seen) {
        if (ch[c].seen < SETTLE) continue;
        ch[c].energy += (double)out[k].re * out[k].re + (double)out[k].im * out[k].im;
        ch[c].count += 1;
      }
    }
    in_second += n_in;
    if (in_second < per_second) continue;
    /* 4. A whole second: one row, then start the next second. The floor
     *    keeps an empty channel printable. */
    printf("%6llu", (unsigned long long)++seconds);
    for (int c = 0; c < n_channels; ++c) {
      double mean = ch[c].count ? ch[c].energy / (double)ch[c].count : 0.0;
      printf(" %11.2f", 10.0 * log10(mean > 1e-20 ? mean : 1e-20));
      ch[c].energy = 0.0;
      ch[c].count = 0;
    }
    printf("\n");
    fflush(stdout);
    in_second = 0;
  }
  int read_error = ferror(src);
  if (src != stdin) fclose(src);
  for (int c = 0; c < n_channels; ++c) ddc_destroy(ch[c].ddc);
  free(in);
  free(out);
  return read_error ? fail("reading the input failed") : 0;
}
