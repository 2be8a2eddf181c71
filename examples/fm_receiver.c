/*
 * fm_receiver: tune one FM channel out of an IQ recording and listen to it.
 *
 *   fm_receiver IN.cf32 FS_HZ OFFSET_HZ DEVIATION_HZ OUT.wav
 *
 * IN.cf32 holds interleaved float32 I/Q at FS_HZ; the channel sits OFFSET_HZ
 * away from the recording's centre and swings by DEVIATION_HZ (5000 for
 * narrow-band FM, 75000 for broadcast FM). OUT.wav receives 16-bit mono audio
 * at 48 kHz, where a signal at full deviation reads half of full scale.
 *
 * The chain is the classic one:
 *   ddc_execute      mix the channel to DC and decimate to a rate just above
 *                    its Carson bandwidth 2 (deviation + 15 kHz)
 *   (host code)      FM discriminator: the phase step between samples
 *   resamp_execute   any-ratio resampling of the audio to 48 kHz
 * Broadcast FM would add a 50 or 75 us de-emphasis after the discriminator;
 * it is left out so that a test tone keeps its level.
 *
 * Build against the installed library:
 *   cc -std=c11 fm_receiver.c $(pkg-config --cflags --libs quenra) -lm
 */
#include <quenra/quenra.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLOCK 65536     /* input samples per read */
#define AUDIO_RATE 48000.0
#define AUDIO_SCALE 0.5 /* full deviation -> half of full scale: headroom */
#define TWO_PI 6.283185307179586

static void put_u32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* A canonical 44-byte header for 16-bit mono PCM holding `frames` samples. */
static void wav_header(unsigned char h[44], uint32_t rate, uint32_t frames) {
  memcpy(h, "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
  put_u32(h + 4, 36 + 2 * frames);
  put_u32(h + 24, rate);
  put_u32(h + 28, 2 * rate);  /* bytes per second */
  memcpy(h + 32, "\x02\0\x10\0data", 8);
  put_u32(h + 40, 2 * frames);
}

static int fail(const char *what) {
  fprintf(stderr, "fm_receiver: %s\n", what);
  return 2;
}

int main(int argc, char **argv) {
  if (argc != 6) return fail("usage: fm_receiver IN.cf32 FS_HZ OFFSET_HZ DEVIATION_HZ OUT.wav");
  const double fs = atof(argv[2]), offset = atof(argv[3]), deviation = atof(argv[4]);
  if (!(fs > 0) || !(deviation > 0) || !(fabs(offset) < fs / 2)) return fail("bad rate, offset or deviation");

  /* 1. The down-converter. norm_freq shifts the spectrum by norm_freq * fs,
   *    so -offset / fs brings the channel to DC; rate is outputs per input. */
  double channel_rate = 2.0 * (deviation + 15000.0);
  if (channel_rate > fs) channel_rate = fs;
  ddc_t *ddc = ddc_create(-offset / fs, channel_rate / fs);
  /* 2. The audio resampler; create returns NULL only when memory runs out. */
  resamp_t *audio = resamp_create(AUDIO_RATE / channel_rate);
  /* Buffers sized from the blocks' own capacity rules: the down-converter
   * says how many outputs a block can give; the resampler gives about
   * n_in * rate, so a few spare samples cover rounding. */
  const size_t ch_cap = ddc ? ddc_execute_max_out(ddc, BLOCK) : 0;
  const size_t au_cap = (size_t)((double)ch_cap * AUDIO_RATE / channel_rate) + 16;
  cf32 *in = malloc(BLOCK * sizeof *in), *ch = malloc(ch_cap * sizeof *ch);
  cf32 *disc = malloc(ch_cap * sizeof *disc), *au = malloc(au_cap * sizeof *au);
  short *pcm = malloc(au_cap * sizeof *pcm);
  if (!ddc || !audio || !in || !ch || !disc || !au || !pcm) return fail("out of memory");

  FILE *src = fopen(argv[1], "rb");
  if (!src) return fail("cannot open the input");
  /* The WAV is written beside its final name and renamed once complete, so
   * a failed run never leaves a truncated file under that name. */
  char tmp[4096];
  if (snprintf(tmp, sizeof tmp, "%s.part", argv[5]) >= (int)sizeof tmp) return fail("output name too long");
  FILE *dst = fopen(tmp, "wb");
  if (!dst) return fail("cannot create the output");
  unsigned char header[44];
  wav_header(header, (uint32_t)AUDIO_RATE, 0);
  int ok = fwrite(header, 1, 44, dst) == 44;

  cf32 prev = {1.0f, 0.0f}; /* last channel sample of the previous block */
  const float to_audio = (float)(channel_rate / (TWO_PI * deviation) * AUDIO_SCALE);
  uint64_t frames = 0;
  size_t n_in;
  while (ok && (n_in = fread(in, sizeof *in, BLOCK, src)) > 0) {
    /* 3. Channel samples for this block (outputs never exceed ch_cap). */
    size_t n_ch = ddc_execute(ddc, in, n_in, ch, ch_cap);
    /* 4. Discriminator: arg(y[k] conj(y[k-1])) is the phase advance, in
     *    radians per channel sample; scaled so full deviation is AUDIO_SCALE.
     *    The audio rides in the real part of a complex stream for the
     *    resampler. */
    for (size_t k = 0; k < n_ch; ++k) {
      float re = ch[k].re * prev.re + ch[k].im * prev.im;
      float im = ch[k].im * prev.re - ch[k].re * prev.im;
      disc[k].re = atan2f(im, re) * to_audio;
      disc[k].im = 0.0f;
      prev = ch[k];
    }
    /* 5. To 48 kHz, then 16-bit samples with saturation. */
    size_t n_au = resamp_execute(audio, disc, n_ch, au, au_cap);
    for (size_t k = 0; k < n_au; ++k) {
      float v = au[k].re * 32767.0f;
      pcm[k] = (short)(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
    }
    ok = fwrite(pcm, sizeof *pcm, n_au, dst) == n_au;
    frames += n_au;
  }
  ok = ok && !ferror(src) && frames <= UINT32_MAX / 2 - 18;
  /* 6. Now that the length is known, the header gets its sizes. */
  wav_header(header, (uint32_t)AUDIO_RATE, (uint32_t)frames);
  ok = ok && fseek(dst, 0, SEEK_SET) == 0 && fwrite(header, 1, 44, dst) == 44;
  ok = (fclose(dst) == 0) && ok;
  fclose(src);
  if (ok) ok = rename(tmp, argv[5]) == 0;
  if (!ok) remove(tmp);

  /* Every destroy accepts NULL; free the handles before the buffers. */
  ddc_destroy(ddc);
  resamp_destroy(audio);
  free(in), free(ch), free(disc), free(au), free(pcm);
  if (!ok) return fail("reading the input or writing the WAV failed");
  printf("%llu audio samples at 48 kHz from a %.0f S/s channel\n", (unsigned long long)frames, channel_rate);
  return 0;
}
