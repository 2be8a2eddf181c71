/*
 * telemetry_reader: watch an automatic gain control work, from another
 * process.
 *
 *   telemetry_reader IN.cf32 FS_HZ SYMBOL_RATE_HZ
 *
 * A matched rate converter (root-raised-cosine receive filter, two samples
 * per symbol out) with an AGC in front of its final resampler runs over the
 * IQ recording IN.cf32 (float32 I/Q at FS_HZ). The AGC publishes its gain
 * and its measured level as the probes "agc.gain_db" and "agc.level_db" into
 * a telemetry ring; this program prints them every 20 ms of signal:
 *
 *   t/s   gain_db  level_db
 *
 * Two processes share the work the way a receiver and its monitor would:
 *   - the radio process (the parent) streams the converter; the AGC emits
 *     into the ring and never waits for anyone (a full ring drops records
 *     and counts them);
 *   - the monitor process (a child forked once the ring exists) is the
 *     ring's one reader: the records and the read and write indexes are
 *     shared memory, so its copy of the handle drains what the parent
 *     emits, in bulk reads, and prints the table. A slow terminal never
 *     stalls the signal path.
 * A pipe only tells the monitor that the radio has finished.
 *
 * Build against the installed library:
 *   cc -std=c11 telemetry_reader.c $(pkg-config --cflags --libs quenra) -lm
 */
#define _POSIX_C_SOURCE 200809L
#include <quenra/quenra.h>

#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#define BLOCK 65536    /* input samples per read */
#define RING 4096      /* records the ring holds between two drains */
#define PRINT_S 0.02   /* seconds of signal between printed rows */
#define AGC_UPDATE 8   /* samples between AGC gain updates */

static int fail(const char *what) {
  fprintf(stderr, "telemetry_reader: %s\n", what);
  return 2;
}

/* The monitor: drains the ring until the radio is done and nothing waits.
 * Records come in pairs, gain then level, in emission order. */
static int monitor(qn_tlm_t *tlm, int done_fd, int gain_id, int level_id, double seconds_per_row) {
  static qn_tlm_record_t recs[RING];
  double gain = 0.0;
  unsigned long long rows = 0;
  int radio_done = 0;
  printf("%8s %9s %9s\n", "t/s", "gain_db", "level_db");
  for (;;) {
    size_t n = qn_tlm_read(tlm, 0, recs, RING);
    for (size_t k = 0; k < n; ++k) {
      if (recs[k].probe == gain_id) gain = recs[k].value;
      if (recs[k].probe != level_id) continue;
      printf("%8.3f %9.2f %9.2f\n", (double)rows++ * seconds_per_row, gain, (double)recs[k].value);
    }
    if (n > 0) continue;
    if (radio_done) break; /* one last read after the radio finished found nothing */
    /* Nothing waiting: sleep up to 1 ms, or until the pipe closes. */
    struct pollfd p = {done_fd, POLLIN, 0};
    radio_done = poll(&p, 1, 1) > 0;
  }
  return fflush(stdout) == 0 ? 0 : 1; /* _exit below does not flush */
}

int main(int argc, char **argv) {
  if (argc != 4) return fail("usage: telemetry_reader IN.cf32 FS_HZ SYMBOL_RATE_HZ");
  const double fs = atof(argv[2]), symbol_rate = atof(argv[3]);
  if (!(fs > 0) || !(symbol_rate > 0) || 2 * symbol_rate > fs) return fail("bad rates");

  /* 1. The converter: use_comp 1 folds the CIC droop compensation into the
   *    pulse; RRC over +-4 symbols, 32 bank phases, roll-off 0.35, output at
   *    2 samples per symbol. NULL means the arguments were refused. */
  RateConverter *rc = RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 32, 2 * symbol_rate / fs, 0.35, 2.0);
  /* 2. Its AGC: loop gain 0.05 per symbol, level smoothing 0.1. */
  if (!rc || RateConverter_enable_agc(rc, 0.05, 0.1) != 0) return fail("cannot make the converter");
  /* 3. The ring, and the AGC's probes in it. The AGC updates every 8 of its
   *    input samples (bank_sps per symbol); decim keeps one update in so
   *    many, one row per PRINT_S of signal. */
  const double agc_rate = symbol_rate * RateConverter_get_bank_sps(rc);
  int decim = (int)lround(PRINT_S * agc_rate / AGC_UPDATE);
  if (decim < 1) decim = 1;
  qn_tlm_t *tlm = qn_tlm_create(RING);
  if (!tlm || RateConverter_set_telemetry(rc, tlm, "agc", decim) != 0) return fail("cannot attach telemetry");
  const int gain_id = qn_tlm_probe_id(tlm, "agc.gain_db"), level_id = qn_tlm_probe_id(tlm, "agc.level_db");
  printf("reference level %.2f dB, AGC at %.0f S/s\n", RateConverter_agc_ref_db(rc), agc_rate);
  fflush(stdout);

  /* 4. The monitor process: forked after the ring exists, so it shares it.
   *    It reads with its copy of the handle; the radio must not resize the
   *    ring from now on. */
  int done[2];
  if (pipe(done) != 0) return fail("cannot make a pipe");
  pid_t child = fork();
  if (child < 0) return fail("cannot fork");
  if (child == 0) {
    close(done[1]);
    _exit(monitor(tlm, done[0], gain_id, level_id, decim * AGC_UPDATE / agc_rate));
  }
  close(done[0]);

  /* 5. The radio: convert block after block. The output capacity follows
   *    the converter's own hint. */
  size_t out_cap = RateConverter_execute_max_out(rc);
  if (out_cap < BLOCK) out_cap = BLOCK;
  cf32 *in = malloc(BLOCK * sizeof *in), *out = malloc(out_cap * sizeof *out);
  FILE *src = fopen(argv[1], "rb");
  int ok = in && out && src;
  size_t n_in;
  while (ok && (n_in = fread(in, sizeof *in, BLOCK, src)) > 0)
    RateConverter_execute(rc, in, n_in, out, out_cap); /* a real host uses out */
  ok = ok && !ferror(src);
  close(done[1]); /* tells the monitor that the radio is done */
  int status = 0;
  waitpid(child, &status, 0);

  /* 6. A full ring drops records rather than stall the signal path. */
  const uint64_t dropped = qn_tlm_dropped(tlm);
  /* Detach before the ring goes: the converter only borrows it. */
  RateConverter_set_telemetry(rc, NULL, NULL, 1);
  qn_tlm_destroy(tlm);
  RateConverter_destroy(rc);
  if (src) fclose(src);
  free(in), free(out);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("reading the input or the monitor failed");
  printf("%llu records dropped\n", (unsigned long long)dropped);
  return 0;
}
