// One rule for NULL across the whole C interface: a NULL handle, or a NULL
// array that the call would read or write, makes the call do nothing; count
// operations return 0, int operations ERR_INVAL, value queries 0 and pointer
// queries NULL. A zero count with a NULL array stays a valid empty call.
// One row per exported function that takes a handle or an array; the rest
// are listed in kNoPointerArguments, and a test reads the public header so
// that a new export without a row (or a listing) fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quenra/quenra.h"

namespace {

// A row pairs the text of one call with a closure that makes the call and judges it. The macros
// below build both from the same expression, so the label cannot drift from what is run. The
// tables feed two kinds of test: the parameterised suites run holds once per row, and
// CoversEveryExport takes the function's name out of name to compare it with the public header.
struct Row {
  // Points at a string literal made by the preprocessor, so it outlives the tables. The text must
  // start with the function's name, or with "family: " and then the name, because called() takes
  // the identifier before the first parenthesis.
  const char *name;
  // The call runs when the row's test runs, not when the table is initialised, so a crash belongs
  // to one named test.
  std::function<bool()> holds;  // true when the call kept the rule
};

// The state blob of a live block, to show that a refused call touched nothing.
#define QN_BLOB_OF(prefix, type)                                   \
  std::vector<unsigned char> blob_of(const type *h) {              \
    std::vector<unsigned char> b(prefix##_state_bytes(h));         \
    prefix##_get_state(h, b.data());                               \
    return b;                                                      \
  }
// One overload of blob_of per handle type, which lets the template untouched() snapshot a block
// without knowing its family. The overloads must stand above that template: the handle types come
// from a C header in the global namespace, so argument-dependent lookup at instantiation does not
// reach this unnamed namespace. A new block type needs its line here, and its exports must follow
// the prefix_state_bytes and prefix_get_state pattern.
QN_BLOB_OF(lo, lo_t)
QN_BLOB_OF(fir, fir_t)
QN_BLOB_OF(resamp, resamp_t)
QN_BLOB_OF(hbdecim, hbdecim_t)
QN_BLOB_OF(hbdecim_r2c, hbdecim_r2c_t)
QN_BLOB_OF(cic, cic_t)
QN_BLOB_OF(agc, agc_t)
QN_BLOB_OF(RateConverter, RateConverter)
QN_BLOB_OF(ddc, ddc_t)
QN_BLOB_OF(acc_trace, acc_trace_t)
QN_BLOB_OF(psd, psd_t)
QN_BLOB_OF(specan, specan_t)
QN_BLOB_OF(analyser, analyser_t)
QN_BLOB_OF(cfar, cfar_t)
QN_BLOB_OF(zero_span, zero_span_t)
#undef QN_BLOB_OF

// Runs call on a block fresh from make that has seen some signal, and holds
// when call's result equals want and the block's blob did not move.
template <class H, class Destroy, class Feed, class Call>
bool untouched(H *h, Destroy destroy, Feed feed, Call call, double want) {
  // A block that could not be created fails the row. Going on would pass NULL as the handle, and
  // the row would then check the NULL handle rule instead of the NULL array one.
  if (!h) return false;
  // Feeding comes before the snapshot so that the state differs from a fresh block's. On a block
  // that had seen nothing, a refused call that wrongly reset it could leave the same blob and go
  // unnoticed.
  feed(h);
  const auto before = blob_of(h);
  // Results pass through double so that one template serves counts, int codes and float values.
  // The values expected here (0, ERR_INVAL, -200) are small whole numbers, which double holds
  // exactly, so the plain equality below is sound.
  const double got = call(h);
  // The second snapshot has to be taken before destroy, since it reads the live block. The result
  // is kept in a bool so that the block is released whether or not the blobs match.
  const bool same = blob_of(h) == before;
  destroy(h);
  // Both parts must hold: the right answer with a changed state fails, and so does an unchanged
  // state with the wrong answer. A NaN result fails too, because NaN equals nothing.
  return got == want && same;
}

// Despite its name this is a pair of sawtooths, not a sinusoid: re steps from -1 to 2 with period
// 7 and im from 0 to 1 with period 5, so the pair repeats after 35 samples. Sample 8, for example,
// has 8 % 7 = 1 and 8 % 5 = 3, which gives {-0.5, 0.75}. The values are finite and the same on
// each run, which is enough to move a block's state.
std::vector<cf32> tone(std::size_t n) {
  std::vector<cf32> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = cf32{0.5f * float(i % 7) - 1.0f, 0.25f * float(i % 5)};
  return x;
}

const float kHalfband[] = {0.6f, -0.1f};  // two branch taps (any values do)
// Three complex taps with zero imaginary parts, summing to 1. The length is passed separately as a
// literal 3, in mk_fir and in the zero-count test, so a change of length has to be made in those
// places as well.
const cf32 kTaps[] = {{0.5f, 0}, {0.25f, 0}, {0.25f, 0}};

// The mk_ functions each build a small valid block and hand its ownership to the caller; in the
// array rows untouched() destroys it. Their suffixes are part of a naming scheme: NULL_ARRAY(lo,
// ...) pastes the family into mk_lo, feed_lo and lo_destroy_fn, so the three must be named alike
// and exist together.
lo_t *mk_lo() { return lo_create(0.1); }
fir_t *mk_fir() { return fir_create(kTaps, 3); }
resamp_t *mk_resamp() { return resamp_create(1.5); }
// The 2 is the number of values in kHalfband, here and in mk_r2c, and must follow the array's
// length.
hbdecim_t *mk_hb() { return hbdecim_create(2, kHalfband); }
hbdecim_r2c_t *mk_r2c() { return hbdecim_r2c_create(2, kHalfband); }
cic_t *mk_cic() { return cic_create(4); }
agc_t *mk_agc() { return agc_create(0, 0.01, 0.5); }
RateConverter *mk_rc() { return RateConverter_create(1, 0.3); }
ddc_t *mk_ddc() { return ddc_create(0.1, 0.3); }
// The length 8 is repeated in feed_trace, which accumulates arrays of 8 values, and in the rows
// that pass 8 as the count.
acc_trace_t *mk_trace() { return acc_trace_create(8, ACC_TRACE_MEAN, 0); }
psd_t *mk_psd() { return psd_create(16, WINDOW_HANN, 1, 0, ACC_TRACE_MEAN, 1e3, 0, 1, 0); }
specan_t *mk_specan() { return specan_create(1e6, 1e5, 2e4, 0, 1e4, 0, 1, 0, WINDOW_HANN, 2); }
// The one configuration behind both mk_analyser and g_config. The init call comes first because it
// fills the whole structure with defaults for a 1 MHz rate; span and rbw are then overridden, and
// setting them earlier would lose them. As g_config is initialised from this function, it also
// runs before main.
analyser_config_t analyser_config() {
  analyser_config_t cfg;
  analyser_config_init(&cfg, 1e6);
  cfg.span = 2e5;
  cfg.rbw = 2e4;
  return cfg;
}
analyser_t *mk_analyser() {
  const analyser_config_t cfg = analyser_config();
  return analyser_create(&cfg);
}
// The 16 given to the init call is the frame width that feed_cfar assumes when it lays out its
// power array as 3 * 16 values. The training sizes are set small so that three frames are enough
// to get a frame tested.
cfar_t *mk_cfar() {
  cfar_config_t cfg;
  cfar_config_init(&cfg, 16);
  cfg.train_bins = 2;
  cfg.train_frames = 1;
  return cfar_create(&cfg);
}
zero_span_t *mk_zero_span() {
  zero_span_config_t cfg;
  zero_span_config_init(&cfg, 1e6);
  return zero_span_create(&cfg);
}

// The feed_ functions stream a little signal through a block for its effect on the state alone;
// outputs and return values are dropped. Each passes the true size of its output buffer wherever
// the call takes a capacity, so the buffer and that argument have to change together.
void feed_lo(lo_t *h) { cf32 o[9]; lo_steps(h, 9, o, 9); }
// Filters in place, with the same array as input and output, so no second buffer is needed. This
// call takes no output capacity: the array must hold as many samples as the count says, here 9.
void feed_fir(fir_t *h) { auto x = tone(9); fir_execute(h, x.data(), 9, x.data()); }
// The output has 32 places for 9 inputs because, at the rate of 1.5 set in mk_resamp, there can be
// more outputs than inputs.
void feed_resamp(resamp_t *h) { auto x = tone(9); cf32 o[32]; resamp_execute(h, x.data(), 9, o, 32); }
void feed_hb(hbdecim_t *h) { auto x = tone(9); cf32 o[9]; hbdecim_execute(h, x.data(), 9, o, 9); }
// This family takes real input, so the complex samples from tone() do not fit and the nine floats
// are written out.
void feed_r2c(hbdecim_r2c_t *h) { float x[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}; cf32 o[9]; hbdecim_r2c_execute(h, x, 9, o, 9); }
void feed_cic(cic_t *h) { auto x = tone(9); cf32 o[9]; cic_decimate(h, x.data(), 9, o, 9); }
// In place again. The order of arguments differs from the other feeds: input, output, then the
// count.
void feed_agc(agc_t *h) { auto x = tone(9); agc_steps(h, x.data(), x.data(), 9); }
void feed_rc(RateConverter *h) { auto x = tone(99); cf32 o[99]; RateConverter_execute(h, x.data(), 99, o, 99); }
void feed_ddc(ddc_t *h) { auto x = tone(99); cf32 o[99]; ddc_execute(h, x.data(), 99, o, 99); }
void feed_trace(acc_trace_t *h) { float x[8] = {1, 2, 3, 4, 5, 6, 7, 8}; acc_trace_accumulate(h, x, 8); }
void feed_psd(psd_t *h) { auto x = tone(32); psd_accumulate(h, x.data(), 32); }
void feed_specan(specan_t *h) { auto x = tone(999); float o[64]; specan_execute(h, x.data(), 999, o, 64); }
// The output is laid out as frames of analyser_points values, and the last argument counts frames
// rather than floats. Room for 8 frames therefore means points * 8 floats and 8 flags; raising the
// 8 in one place without the others would let the call write past an array.
void feed_analyser(analyser_t *h) {
  auto x = tone(999);
  std::vector<float> o(analyser_points(h) * 8);
  uint8_t flags[8];
  analyser_execute(h, x.data(), 999, o.data(), flags, 8);
}
// Three frames: one tested, two pending, so that a flush would have work.
void feed_cfar(cfar_t *h) {
  double p[3 * 16];
  // Powers run from 1 to 5, strictly positive. The period of 5 does not divide the 16 bins of a
  // frame, so the frames differ: frame 0 starts at 1.0, and frame 1 starts at index 16, where 16 %
  // 5 = 1 gives 2.0.
  for (std::size_t i = 0; i < 3 * 16; ++i) p[i] = 1.0 + double(i % 5);
  uint8_t hits[3 * 16];
  // The NULL here is the noise array, which a caller may leave out while still getting its hits.
  // That is why the cfar rows of kNullArray refuse a NULL power array and a NULL hits array but
  // have none for noise.
  cfar_execute(h, p, 3, hits, nullptr, 3);
}
// The output here is double, one value per sample at most, unlike the float frames of the two
// spectrum analysers above.
void feed_zero_span(zero_span_t *h) { auto x = tone(999); double o[999]; zero_span_execute(h, x.data(), 999, o, 999); }

// The # operator keeps the call as it is spelled in the row, and that text becomes the row's name.
// Converting both sides to double lets one macro compare counts, int codes, floats and the bool of
// a "!= nullptr" check. The lambda captures nothing, so a call can name nothing but literals,
// constants and objects at namespace scope; this is what the g_ arrays below are for.
#define NULL_HANDLE(call, want) Row{#call, [] { return double(call) == double(want); }}
// With no result to compare, the row holds as soon as the call returns. A NULL dereference shows
// up as a crash of the test, or as a sanitizer report.
#define NULL_HANDLE_VOID(call) Row{#call, [] { call; return true; }}
// A pointer cannot be converted to double, so pointer queries need a macro of their own.
#define NULL_HANDLE_PTR(call) Row{#call, [] { return (call) == nullptr; }}
// NaN compares unequal to itself, so NULL_HANDLE with NaN as the wanted value could never hold;
// isnan is the test that works.
#define NULL_HANDLE_NAN(call) Row{#call, [] { return std::isnan(double(call)); }}
// A live block of family fam, fed, then h handed to call with a NULL array.
#define NULL_ARRAY(fam, call, want)                                                                   \
  Row{#fam ": " #call, [] {                                                                           \
        return untouched(mk_##fam(), fam##_destroy_fn, feed_##fam, [](auto *h) { return double(call); }, \
                         double(want));                                                               \
      }}
// The lambda returns 0.0 and 0.0 is wanted, so the comparison of results is met by design and the
// unchanged blob alone decides the row. As in NULL_ARRAY, the call is written with the name h,
// which is the lambda's parameter, and auto lets one macro serve each handle type. The family put
// before the call in the name is stripped again by called().
#define NULL_ARRAY_VOID(fam, call)                                                                  \
  Row{#fam ": " #call, [] {                                                                         \
        return untouched(mk_##fam(), fam##_destroy_fn, feed_##fam, [](auto *h) { call; return 0.0; }, \
                         0.0);                                                                      \
      }}

// Function pointers under names that the row macros can build from a family. They are needed
// because several families go by a short name that is not the prefix of their exports.
const auto lo_destroy_fn = lo_destroy;
const auto fir_destroy_fn = fir_destroy;
const auto resamp_destroy_fn = resamp_destroy;
// An example of the short names: NULL_ARRAY(hb, ...) pastes hb_destroy_fn, and this line leads it
// to hbdecim_destroy. Without the alias the macro would have to paste hb_destroy, which is not the
// exported name.
const auto hb_destroy_fn = hbdecim_destroy;
const auto r2c_destroy_fn = hbdecim_r2c_destroy;
const auto cic_destroy_fn = cic_destroy;
const auto agc_destroy_fn = agc_destroy;
const auto rc_destroy_fn = RateConverter_destroy;
const auto ddc_destroy_fn = ddc_destroy;
const auto trace_destroy_fn = acc_trace_destroy;
const auto psd_destroy_fn = psd_destroy;
const auto specan_destroy_fn = specan_destroy;
const auto analyser_destroy_fn = analyser_destroy;
const auto cfar_destroy_fn = cfar_destroy;
const auto zero_span_destroy_fn = zero_span_destroy;

// Shared arguments for the rows: valid, non-NULL arrays, so that in a row the NULL under test is
// what makes the call stop. They live at namespace scope because the rows' lambdas capture
// nothing, and start out zeroed as static storage. The sample and value arrays hold 256 elements,
// well above the counts of 4 or 8 that the rows usually pass.
cf32 g_out[256];
float g_outf[256];
cf32 g_x[256];
// Stands in for several byte arrays: a state blob, raw IQ input, and through a cast the text
// buffer of RateConverter_stage_label. Eight raw samples of two 8-bit components take 16 of its 64
// bytes.
unsigned char g_blob[64];
// Used wherever a row needs doubles, whether as control input, frequencies, powers or a place for
// results.
double g_ctrl[256];
uint8_t g_flags[64];
// A four-bin spectrum, ascending in steps of 1, with its levels in the next line. The highest
// level, -10, is at index 1, where the frequency is 0; g_marker below carries the same three
// values (1, 0.0, -10.0).
double g_freq[4] = {-1, 0, 1, 2};
double g_level[4] = {-50, -10, -40, -60};
// A well-formed spectrum, used by the rows that pass a NULL result. If it were malformed, those
// calls could return ERR_INVAL for that reason and the rows would prove nothing about the NULL.
const meas_spectrum_t g_spectrum = {g_freq, g_level, 4, 1, 1.0};
// The same as g_spectrum except for the missing level array, so the difference between the two is
// the NULL inside the structure.
const meas_spectrum_t g_no_levels = {g_freq, nullptr, 4, 1, 1.0};
meas_marker_t g_marker = {1, 0.0, -10.0};
meas_mask_segment_t g_segments[1] = {};
// Receives the count from meas_peaks. That count is a required result, while the marker array may
// be NULL when its capacity is 0; the rows check both sides of this.
size_t g_found;
uint64_t g_counts[MEAS_POWER_CELLS];  // a persistence grid or the power histogram's cells
uint64_t g_mantissa_sums[256];
// A valid configuration, so that the row asking for a plan with a NULL destination is refused for
// the destination and not for its input.
const analyser_config_t g_config = analyser_config();
analyser_plan_t g_plan;
uint32_t g_bins[64];
double g_noise[64];
cfar_config_t g_cfar_config;

const Row kNullHandle[] = {
    // Destroy: NULL is a no-op.
    NULL_HANDLE_VOID(lo_destroy(nullptr)),
    NULL_HANDLE_VOID(fir_destroy(nullptr)),
    NULL_HANDLE_VOID(resamp_destroy(nullptr)),
    NULL_HANDLE_VOID(hbdecim_destroy(nullptr)),
    NULL_HANDLE_VOID(hbdecim_r2c_destroy(nullptr)),
    NULL_HANDLE_VOID(cic_destroy(nullptr)),
    NULL_HANDLE_VOID(agc_destroy(nullptr)),
    NULL_HANDLE_VOID(RateConverter_destroy(nullptr)),
    NULL_HANDLE_VOID(ddc_destroy(nullptr)),
    NULL_HANDLE_VOID(acc_trace_destroy(nullptr)),
    NULL_HANDLE_VOID(psd_destroy(nullptr)),
    NULL_HANDLE_VOID(specan_destroy(nullptr)),
    NULL_HANDLE_VOID(analyser_destroy(nullptr)),
    NULL_HANDLE_VOID(cfar_destroy(nullptr)),
    NULL_HANDLE_VOID(zero_span_destroy(nullptr)),
    NULL_HANDLE_VOID(fft_destroy(nullptr)),
    NULL_HANDLE_VOID(pocketfft_destroy_plan(nullptr)),
    NULL_HANDLE_VOID(qn_tlm_destroy(nullptr)),
    // Raw IQ conversion.
    NULL_HANDLE(iq_convert(IQ_CU8, nullptr, 4, 127.5f, 1.0f, g_out), 0),
    NULL_HANDLE(iq_convert(IQ_CU8, g_blob, 4, 127.5f, 1.0f, nullptr), 0),
    // The measurement-grade analyser.
    NULL_HANDLE_VOID(analyser_config_init(nullptr, 1e6)),
    NULL_HANDLE(analyser_config_check(nullptr) != nullptr, 1),   // a reason, never a crash
    NULL_HANDLE_PTR(analyser_create(nullptr)),
    NULL_HANDLE(analyser_config_plan(nullptr, &g_plan), ERR_INVAL),
    NULL_HANDLE(analyser_config_plan(&g_config, nullptr), ERR_INVAL),
    NULL_HANDLE(analyser_window_values(0, 0.0, 8, nullptr, 8), 0),
    NULL_HANDLE(analyser_point_bins(nullptr, g_bins, g_bins, 4), 0),
    NULL_HANDLE_VOID(analyser_reset(nullptr)),
    NULL_HANDLE(analyser_retune(nullptr, 0.0), ERR_INVAL),
    NULL_HANDLE(analyser_execute(nullptr, g_x, 8, g_outf, g_flags, 4), 0),
    NULL_HANDLE(analyser_execute_power(nullptr, g_x, 8, g_outf, g_ctrl, g_flags, 4), 0),
    NULL_HANDLE(analyser_execute_iq(nullptr, g_blob, 8, IQ_CU8, 127.5f, 1.0f, g_outf, g_flags, 4, nullptr), 0),
    NULL_HANDLE(analyser_execute_max_out(nullptr, 8), 0),
    NULL_HANDLE(analyser_levels(nullptr, g_ctrl, g_outf, 4), 0),
    NULL_HANDLE(analyser_fs_out(nullptr), 0),
    NULL_HANDLE(analyser_rbw(nullptr), 0),
    NULL_HANDLE(analyser_span(nullptr), 0),
    NULL_HANDLE(analyser_centre(nullptr), 0),
    NULL_HANDLE(analyser_overlap(nullptr), 0),
    NULL_HANDLE(analyser_segment(nullptr), 0),
    NULL_HANDLE(analyser_nfft(nullptr), 0),
    NULL_HANDLE(analyser_hop(nullptr), 0),
    NULL_HANDLE(analyser_decimation(nullptr), 0),
    NULL_HANDLE(analyser_points(nullptr), 0),
    NULL_HANDLE(analyser_delay(nullptr), 0),
    NULL_HANDLE(analyser_memory(nullptr), 0),
    NULL_HANDLE(analyser_frames(nullptr), 0),
    NULL_HANDLE(analyser_position(nullptr), 0),
    NULL_HANDLE(analyser_nonfinite(nullptr), 0),
    NULL_HANDLE(analyser_frame_end(nullptr, 3), 0),
    NULL_HANDLE(analyser_frequencies(nullptr, g_ctrl, 4), 0),
    NULL_HANDLE(analyser_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(analyser_get_state(nullptr, g_blob)),
    NULL_HANDLE(analyser_set_state(nullptr, g_blob), ERR_INVAL),
    // Constant-false-alarm-rate detector.
    NULL_HANDLE_VOID(cfar_config_init(nullptr, 16)),
    NULL_HANDLE(cfar_config_size(nullptr, 16, 2e4, 1e4, 64, 32), ERR_INVAL),
    NULL_HANDLE(cfar_config_for_analyser(&g_cfar_config, nullptr), ERR_INVAL),
    NULL_HANDLE(cfar_config_check(nullptr) != nullptr, 1),   // a reason, never a crash
    NULL_HANDLE_PTR(cfar_create(nullptr)),
    NULL_HANDLE_VOID(cfar_reset(nullptr)),
    NULL_HANDLE(cfar_execute(nullptr, g_ctrl, 2, g_flags, g_noise, 2), 0),
    NULL_HANDLE(cfar_flush(nullptr, g_flags, g_noise, 2), 0),
    NULL_HANDLE(cfar_pending(nullptr), 0),
    NULL_HANDLE(cfar_latency(nullptr), 0),
    NULL_HANDLE(cfar_bins(nullptr), 0),
    NULL_HANDLE(cfar_training_cells(nullptr), 0),
    NULL_HANDLE_NAN(cfar_threshold_factor(nullptr, 4)),   // a factor query: NaN is "no such count"
    NULL_HANDLE(cfar_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(cfar_get_state(nullptr, g_blob)),
    NULL_HANDLE(cfar_set_state(nullptr, g_blob), ERR_INVAL),
    // Zero span.
    NULL_HANDLE_VOID(zero_span_config_init(nullptr, 1e6)),
    NULL_HANDLE(zero_span_config_check(nullptr) != nullptr, 1),
    NULL_HANDLE_PTR(zero_span_create(nullptr)),
    NULL_HANDLE_VOID(zero_span_reset(nullptr)),
    NULL_HANDLE(zero_span_execute(nullptr, g_x, 8, g_ctrl, 8), 0),
    NULL_HANDLE(zero_span_execute_max_out(nullptr, 8), 0),
    NULL_HANDLE(zero_span_rate(nullptr), 0),
    NULL_HANDLE(zero_span_decimation(nullptr), 0),
    NULL_HANDLE(zero_span_taps(nullptr), 0),
    NULL_HANDLE(zero_span_delay(nullptr), 0),
    NULL_HANDLE(zero_span_output_index(nullptr, 3), 0),
    NULL_HANDLE_NAN(zero_span_response_db(nullptr, 0.0)),
    NULL_HANDLE(zero_span_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(zero_span_get_state(nullptr, g_blob)),
    NULL_HANDLE(zero_span_set_state(nullptr, g_blob), ERR_INVAL),
    // Measurements on a caller's spectrum: a NULL spectrum, or one without levels.
    NULL_HANDLE(meas_spectrum_check(nullptr), ERR_INVAL),
    NULL_HANDLE(meas_spectrum_check(&g_no_levels), ERR_INVAL),
    NULL_HANDLE(meas_peak(nullptr, -1, 2, &g_marker), ERR_INVAL),
    NULL_HANDLE(meas_next_peak(nullptr, 0, 1, 3.0, &g_marker), ERR_INVAL),
    NULL_HANDLE(meas_marker_at(nullptr, 0.5, &g_marker), ERR_INVAL),
    NULL_HANDLE(meas_delta(nullptr, &g_marker, g_ctrl, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_delta(&g_marker, nullptr, g_ctrl, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_noise_marker(nullptr, 0.5, 1.0, 0, 1.0, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_channel_power(nullptr, -1, 2, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_acpr(nullptr, 0.5, 1.0, g_ctrl, g_ctrl, 1, nullptr, 0), 0),
    NULL_HANDLE(meas_obw_percent(nullptr, -1, 2, 0.99, g_ctrl, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_obw_xdb(nullptr, -1, 2, 26.0, g_ctrl, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_snr(nullptr, -1, 2, 1.0, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_sfdr(nullptr, 0.5, 3.0, &g_marker, &g_marker, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_mask_validate(nullptr, 1), ERR_INVAL),
    NULL_HANDLE(meas_mask_check(nullptr, g_segments, 1, 0.0, 0, nullptr), ERR_INVAL),
    // ... and a good spectrum with a NULL result.
    NULL_HANDLE(meas_peak(&g_spectrum, -1, 2, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_next_peak(&g_spectrum, 0, 1, 3.0, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_marker_at(&g_spectrum, 0.5, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_delta(&g_marker, &g_marker, nullptr, nullptr), 0),   // both results are optional
    NULL_HANDLE(meas_noise_marker(&g_spectrum, 0.5, 1.0, 0, 1.0, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_channel_power(&g_spectrum, -1, 2, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_acpr(&g_spectrum, 0.5, 1.0, nullptr, g_ctrl, 1, nullptr, 1), 0),
    NULL_HANDLE(meas_obw_percent(&g_spectrum, -1, 2, 0.99, nullptr, g_ctrl), ERR_INVAL),
    NULL_HANDLE(meas_obw_xdb(&g_spectrum, -1, 2, 26.0, g_ctrl, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_peaks(nullptr, -INFINITY, &g_marker, 1, &g_found), ERR_INVAL),
    NULL_HANDLE(meas_peaks(&g_spectrum, -INFINITY, nullptr, 1, &g_found), ERR_INVAL),
    NULL_HANDLE(meas_peaks(&g_spectrum, -INFINITY, &g_marker, 1, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_peaks(&g_spectrum, -INFINITY, nullptr, 0, &g_found), 0),  // a count alone
    // The statistics' histograms: nothing added from or to a NULL array.
    NULL_HANDLE(meas_persistence_add(nullptr, 1, 4, -200.0, 0.5, 4, g_counts), ERR_INVAL),
    NULL_HANDLE(meas_persistence_add(g_outf, 1, 4, -200.0, 0.5, 4, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_power_histogram_add(nullptr, 4, g_counts, g_mantissa_sums), ERR_INVAL),
    NULL_HANDLE(meas_power_histogram_add(g_outf, 4, nullptr, g_mantissa_sums), ERR_INVAL),
    NULL_HANDLE(meas_power_histogram_add(g_outf, 4, g_counts, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_snr(&g_spectrum, -1, 2, 1.0, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_sfdr(&g_spectrum, 0.5, 3.0, &g_marker, &g_marker, nullptr), ERR_INVAL),
    NULL_HANDLE(meas_mask_check(&g_spectrum, g_segments, 1, 0.0, 0, nullptr), ERR_INVAL),
    // Oscillator.
    NULL_HANDLE_VOID(lo_init(nullptr, 0.1)),
    NULL_HANDLE_VOID(lo_reset(nullptr)),
    NULL_HANDLE(lo_get_norm_freq(nullptr), 0),
    NULL_HANDLE_VOID(lo_set_norm_freq(nullptr, 0.1)),
    NULL_HANDLE(lo_get_phase(nullptr), 0),
    NULL_HANDLE_VOID(lo_set_phase(nullptr, 1)),
    NULL_HANDLE(lo_get_phase_inc(nullptr), 0),
    NULL_HANDLE(lo_steps(nullptr, 4, g_out, 4), 0),
    NULL_HANDLE(lo_steps_ctrl(nullptr, g_ctrl, 4, g_out, 4), 0),
    NULL_HANDLE(lo_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(lo_get_state(nullptr, g_blob)),
    NULL_HANDLE(lo_set_state(nullptr, g_blob), ERR_INVAL),
    // FIR.
    NULL_HANDLE_VOID(fir_reset(nullptr)),
    NULL_HANDLE(fir_execute(nullptr, g_x, 4, g_out), 0),
    NULL_HANDLE(fir_get_num_taps(nullptr), 0),
    NULL_HANDLE(fir_get_is_real(nullptr), 0),
    NULL_HANDLE(fir_dc_gain(nullptr), 0),
    NULL_HANDLE(fir_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(fir_get_state(nullptr, g_blob)),
    NULL_HANDLE(fir_set_state(nullptr, g_blob), ERR_INVAL),
    // Resampler.
    NULL_HANDLE_VOID(resamp_reset(nullptr)),
    NULL_HANDLE(resamp_get_rate(nullptr), 0),
    NULL_HANDLE_VOID(resamp_set_rate(nullptr, 0.5)),
    NULL_HANDLE(resamp_get_num_phases(nullptr), 0),
    NULL_HANDLE(resamp_get_num_taps(nullptr), 0),
    NULL_HANDLE(resamp_get_delay(nullptr), 0),
    NULL_HANDLE(resamp_dc_gain(nullptr), 0),
    NULL_HANDLE(resamp_get_ctrl_acc(nullptr), 0),
    NULL_HANDLE(resamp_execute(nullptr, g_x, 4, g_out, 4), 0),
    NULL_HANDLE(resamp_execute_ctrl_push(nullptr, g_out, 4, cf32{1, 0}, 0), 0),
    NULL_HANDLE(resamp_execute_ctrl(nullptr, g_x, g_ctrl, 4, g_out, 4), 0),
    NULL_HANDLE(resamp_interp_inputs_needed(nullptr, 4), 0),
    NULL_HANDLE(resamp_interp_fill(nullptr, g_x, g_out, 4), 0),
    NULL_HANDLE(resamp_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(resamp_get_state(nullptr, g_blob)),
    NULL_HANDLE(resamp_set_state(nullptr, g_blob), ERR_INVAL),
    // Half-band decimators.
    NULL_HANDLE_VOID(hbdecim_reset(nullptr)),
    NULL_HANDLE(hbdecim_execute(nullptr, g_x, 4, g_out, 4), 0),
    NULL_HANDLE(hbdecim_get_rate(nullptr), 0),
    NULL_HANDLE(hbdecim_get_num_taps(nullptr), 0),
    NULL_HANDLE(hbdecim_dc_gain(nullptr), 0),
    NULL_HANDLE(hbdecim_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(hbdecim_get_state(nullptr, g_blob)),
    NULL_HANDLE(hbdecim_set_state(nullptr, g_blob), ERR_INVAL),
    NULL_HANDLE_VOID(hbdecim_r2c_reset(nullptr)),
    NULL_HANDLE(hbdecim_r2c_execute(nullptr, g_outf, 4, g_out, 4), 0),
    NULL_HANDLE(hbdecim_r2c_get_rate(nullptr), 0),
    NULL_HANDLE(hbdecim_r2c_get_num_taps(nullptr), 0),
    NULL_HANDLE(hbdecim_r2c_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(hbdecim_r2c_get_state(nullptr, g_blob)),
    NULL_HANDLE(hbdecim_r2c_set_state(nullptr, g_blob), ERR_INVAL),
    // CIC.
    NULL_HANDLE_VOID(cic_reset(nullptr)),
    NULL_HANDLE_VOID(cic_reconfigure(nullptr, 8)),
    NULL_HANDLE(cic_dc_gain(nullptr), 0),
    NULL_HANDLE(cic_decimate(nullptr, g_x, 4, g_out, 4), 0),
    NULL_HANDLE(cic_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(cic_get_state(nullptr, g_blob)),
    NULL_HANDLE(cic_set_state(nullptr, g_blob), ERR_INVAL),
    // Telemetry ring.
    NULL_HANDLE(qn_tlm_probe(nullptr, "x", 1), ERR_INVAL),
    NULL_HANDLE(qn_tlm_probe_id(nullptr, "x"), ERR_INVAL),
    NULL_HANDLE(qn_tlm_set_decim(nullptr, "x", 1), ERR_INVAL),
    NULL_HANDLE(qn_tlm_emit_checked(nullptr, 0, 1.0), ERR_INVAL),
    NULL_HANDLE_PTR(qn_tlm_probe_name(nullptr, 0)),
    NULL_HANDLE(qn_tlm_probe_count(nullptr), 0),
    NULL_HANDLE(qn_tlm_probe_id_at(nullptr, 0), ERR_INVAL),
    NULL_HANDLE(qn_tlm_capacity(nullptr), 0),
    NULL_HANDLE(qn_tlm_block_bound(nullptr, 4), 0),
    NULL_HANDLE(qn_tlm_avail(nullptr), 0),
    NULL_HANDLE(qn_tlm_read_max_out(nullptr), 0),
    NULL_HANDLE(qn_tlm_read(nullptr, 0, nullptr, 4), 0),
    NULL_HANDLE(qn_tlm_resize(nullptr, 512), ERR_INVAL),
    NULL_HANDLE(qn_tlm_dropped(nullptr), 0),
    NULL_HANDLE(qn_tlm_emitted(nullptr, 0), 0),
    NULL_HANDLE(qn_tlm_stats(nullptr).capacity, 0),
    // AGC.
    NULL_HANDLE_VOID(agc_reset(nullptr)),
    NULL_HANDLE_VOID(agc_steps(nullptr, g_x, g_out, 4)),
    NULL_HANDLE(agc_set_telemetry(nullptr, nullptr, nullptr, 1), ERR_INVAL),
    NULL_HANDLE(agc_get_applied_gain_db(nullptr), 0),
    NULL_HANDLE(agc_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(agc_get_state(nullptr, g_blob)),
    NULL_HANDLE(agc_set_state(nullptr, g_blob), ERR_INVAL),
    // Rate converter.
    NULL_HANDLE_VOID(RateConverter_set_rate(nullptr, 0.5)),
    NULL_HANDLE(RateConverter_get_rate(nullptr), 0),
    NULL_HANDLE(RateConverter_num_stages(nullptr), 0),
    NULL_HANDLE(RateConverter_stage_label(nullptr, 0, reinterpret_cast<char *>(g_blob), 8), 0),
    NULL_HANDLE_PTR(RateConverter_stages_value(nullptr, 0)),
    NULL_HANDLE(RateConverter_num_bank_shape(nullptr), 0),
    NULL_HANDLE(RateConverter_bank_shape_value(nullptr, 0), 0),
    NULL_HANDLE(RateConverter_get_bank_sps(nullptr), 0),
    NULL_HANDLE(RateConverter_get_narrow_pulse(nullptr), 0),
    NULL_HANDLE(RateConverter_gain(nullptr), 0),
    NULL_HANDLE(RateConverter_stage_kind(nullptr, 0), -1),   // a kind query: -1 is "no stage"
    NULL_HANDLE(RateConverter_stage_rate_out(nullptr, 0, 1.0), 0),
    NULL_HANDLE(RateConverter_stage_response(nullptr, 0, 1.0, g_ctrl, 4, g_ctrl), 0),
    NULL_HANDLE(RateConverter_execute(nullptr, g_x, 4, g_out, 4), 0),
    NULL_HANDLE(RateConverter_execute_ctrl(nullptr, g_x, 4, g_out, 4, 0), 0),
    NULL_HANDLE(RateConverter_execute_ctrl_push(nullptr, g_out, 4, cf32{1, 0}, 0), 0),
    NULL_HANDLE(RateConverter_execute_ctrl_push_tap(nullptr, g_out, 4, g_x, nullptr, cf32{1, 0}, 0), 0),
    NULL_HANDLE_VOID(RateConverter_reset(nullptr)),
    NULL_HANDLE(RateConverter_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(RateConverter_get_state(nullptr, g_blob)),
    NULL_HANDLE(RateConverter_set_state(nullptr, g_blob), ERR_INVAL),
    NULL_HANDLE(RateConverter_execute_max_out(nullptr), 0),
    NULL_HANDLE(RateConverter_execute_ctrl_max_out(nullptr), 0),
    NULL_HANDLE(RateConverter_execute_ctrl_push_max_out(nullptr), 0),
    NULL_HANDLE(RateConverter_enable_agc(nullptr, 0.01, 0.5), ERR_INVAL),
    NULL_HANDLE(RateConverter_agc_ref_db(nullptr), 0),
    NULL_HANDLE(RateConverter_agc_gain_db(nullptr), 0),
    NULL_HANDLE(RateConverter_set_telemetry(nullptr, nullptr, nullptr, 1), ERR_INVAL),
    NULL_HANDLE(RateConverter_get_clipped(nullptr), 0),
    // Down-converter.
    NULL_HANDLE_VOID(ddc_reset(nullptr)),
    NULL_HANDLE(ddc_get_norm_freq(nullptr), 0),
    NULL_HANDLE_VOID(ddc_set_norm_freq(nullptr, 0.1)),
    NULL_HANDLE(ddc_get_rate(nullptr), 0),
    NULL_HANDLE(ddc_execute(nullptr, g_x, 4, g_out, 4), 0),
    NULL_HANDLE(ddc_execute_max_out(nullptr, 4), 0),
    NULL_HANDLE(ddc_execute_ctrl(nullptr, g_x, 4, g_out, 4, 0, 0), 0),
    NULL_HANDLE(ddc_execute_ctrl_max_out(nullptr, 4), 0),
    NULL_HANDLE(ddc_execute_ctrl_push(nullptr, g_out, 4, cf32{1, 0}, 0, 0), 0),
    NULL_HANDLE(ddc_execute_ctrl_push_tap(nullptr, g_out, 4, g_x, nullptr, cf32{1, 0}, 0, 0), 0),
    NULL_HANDLE(ddc_execute_ctrl_push_tap2(nullptr, g_out, 4, g_x, nullptr, g_x, cf32{1, 0}, 0, 0, nullptr), 0),
    NULL_HANDLE(ddc_execute_ctrl_push_max_out(nullptr), 0),
    NULL_HANDLE(ddc_get_bank_sps(nullptr), 0),
    NULL_HANDLE(ddc_get_narrow_pulse(nullptr), 0),
    NULL_HANDLE(ddc_get_clipped(nullptr), 0),
    NULL_HANDLE(ddc_set_telemetry(nullptr, nullptr, nullptr, 1), ERR_INVAL),
    NULL_HANDLE(ddc_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(ddc_get_state(nullptr, g_blob)),
    NULL_HANDLE(ddc_set_state(nullptr, g_blob), ERR_INVAL),
    NULL_HANDLE(ddc_run(nullptr, nullptr, nullptr, g_x, 4, g_out, 4), 0),
    // FFT.
    NULL_HANDLE_VOID(pocketfft_execute_1d(nullptr, nullptr, nullptr)),
    NULL_HANDLE_VOID(pocketfft_execute_1d_cf32(nullptr, g_x, g_out)),
    NULL_HANDLE_VOID(pocketfft_execute_1d_ci16(nullptr, nullptr, g_out)),
    NULL_HANDLE_VOID(pocketfft_execute_1d_ci8(nullptr, nullptr, g_out)),
    NULL_HANDLE_VOID(pocketfft_execute_2d(nullptr, nullptr, nullptr)),
    NULL_HANDLE_VOID(pocketfft_execute_2d_cf32(nullptr, g_x, g_out)),
    NULL_HANDLE_VOID(fft_reset(nullptr)),
    NULL_HANDLE(fft_execute_cf64(nullptr, nullptr, 4, nullptr, 4), 0),
    NULL_HANDLE(fft_execute_cf32(nullptr, g_x, 4, g_out, 4), 0),
    NULL_HANDLE(fft_execute_inplace_cf64(nullptr, nullptr, 4, nullptr, 4), 0),
    NULL_HANDLE(fft_execute_inplace_cf32(nullptr, g_x, 4, g_out, 4), 0),
    NULL_HANDLE(fft_execute_ci16(nullptr, nullptr, 4, g_out, 4), 0),
    NULL_HANDLE(fft_execute_ci8(nullptr, nullptr, 4, g_out, 4), 0),
    NULL_HANDLE(fft_execute_cf64_max_out(nullptr, 4), 0),
    NULL_HANDLE(fft_execute_cf32_max_out(nullptr, 4), 0),
    NULL_HANDLE(fft_execute_inplace_cf64_max_out(nullptr, 4), 0),
    NULL_HANDLE(fft_execute_inplace_cf32_max_out(nullptr, 4), 0),
    NULL_HANDLE(fft_execute_ci16_max_out(nullptr, 4), 0),
    NULL_HANDLE(fft_execute_ci8_max_out(nullptr, 4), 0),
    // Trace averager and PSD.
    NULL_HANDLE_VOID(acc_trace_reset(nullptr)),
    NULL_HANDLE_VOID(acc_trace_accumulate(nullptr, g_outf, 4)),
    NULL_HANDLE(acc_trace_value(nullptr, 4, g_outf, 4), 0),
    NULL_HANDLE(acc_trace_value_max_out(nullptr), 0),
    NULL_HANDLE(acc_trace_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(acc_trace_get_state(nullptr, g_blob)),
    NULL_HANDLE(acc_trace_set_state(nullptr, g_blob), ERR_INVAL),
    NULL_HANDLE_VOID(psd_reset(nullptr)),
    NULL_HANDLE(psd_accumulate(nullptr, g_x, 4), 0),
    NULL_HANDLE(psd_accumulate_real(nullptr, g_outf, 4), 0),
    NULL_HANDLE(psd_power_twosided(nullptr, 4, g_outf, 4), 0),
    NULL_HANDLE(psd_power_twosided_max_out(nullptr), 0),
    NULL_HANDLE(psd_power_onesided(nullptr, 4, g_outf, 4), 0),
    NULL_HANDLE(psd_power_onesided_max_out(nullptr), 0),
    NULL_HANDLE(psd_psd_db(nullptr, 4, g_outf, 4), 0),
    NULL_HANDLE(psd_psd_db_max_out(nullptr), 0),
    NULL_HANDLE(psd_psd_dbhz(nullptr, 4, g_outf, 4), 0),
    NULL_HANDLE(psd_psd_dbhz_max_out(nullptr), 0),
    NULL_HANDLE(psd_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(psd_get_state(nullptr, g_blob)),
    NULL_HANDLE(psd_set_state(nullptr, g_blob), ERR_INVAL),
    NULL_HANDLE(psd_band_power(nullptr, g_ctrl, 4, g_outf, 4), 0),
    NULL_HANDLE(psd_band_power_max_out(nullptr), 0),
    NULL_HANDLE(psd_total_band_power(nullptr, g_ctrl, 4), -200),
    NULL_HANDLE(psd_occupied_bw(nullptr, 0.99), 0),
    NULL_HANDLE(psd_noise_floor(nullptr), 0),
    NULL_HANDLE(psd_snr(nullptr, -1, 1), 0),
    NULL_HANDLE(psd_sfdr(nullptr, -100), 0),
    // Analyser core.
    NULL_HANDLE_VOID(specan_reset(nullptr)),
    NULL_HANDLE_VOID(specan_retune(nullptr, 0)),
    NULL_HANDLE(specan_execute(nullptr, g_x, 4, g_outf, 4), 0),
    NULL_HANDLE(specan_execute_max_out(nullptr), 0),
    NULL_HANDLE(specan_state_bytes(nullptr), 0),
    NULL_HANDLE_VOID(specan_get_state(nullptr, g_blob)),
    NULL_HANDLE(specan_set_state(nullptr, g_blob), ERR_INVAL),
    NULL_HANDLE(specan_response_db(nullptr, g_outf, 4), 0),
    NULL_HANDLE(specan_plan(2.048e6, 200e3, 500.0, 1, nullptr), ERR_INVAL),
    // Stateless functions with NULL arrays and a non-zero count.
    NULL_HANDLE_VOID(kaiser_window(nullptr, 4, 5.0f)),
    NULL_HANDLE_VOID(hann_window(nullptr, 4)),
    NULL_HANDLE_VOID(blackman_harris_window(nullptr, 4)),
    NULL_HANDLE(kaiser_enbw(nullptr, 4), 0),
    NULL_HANDLE_VOID(ciccompmf(nullptr, 4, 8, 5)),
    NULL_HANDLE(RateConverter_convert(1, nullptr, 4, g_out, 4, 0.5), 0),
    NULL_HANDLE(RateConverter_convert(1, g_x, 4, nullptr, 4, 0.5), 0),
    NULL_HANDLE_VOID(magnitude_db_cf32(nullptr, 4, g_outf, 1e-10f, 0)),
    NULL_HANDLE_VOID(magnitude_db_cf32(g_x, 4, nullptr, 1e-10f, 0)),
    NULL_HANDLE_VOID(magnitude_db_cf64(nullptr, 4, g_outf, 1e-10, 0)),
    NULL_HANDLE(find_peaks_f32(nullptr, 8, 2, nullptr, 0), 0),
    NULL_HANDLE(find_peaks_f32(g_outf, 8, 2, nullptr, -1e30f), 0),
    NULL_HANDLE(obw_from_power(nullptr, 8, 1.0, 0.99), 0),
    NULL_HANDLE(noise_floor_db(nullptr, 8), 0),
    NULL_HANDLE_VOID(qn_tlm_demux_counts(nullptr, 4, nullptr, 4)),
    NULL_HANDLE_VOID(qn_tlm_demux(nullptr, 4, nullptr, nullptr, nullptr, 4)),
    NULL_HANDLE_PTR(fir_create(nullptr, 3)),
    NULL_HANDLE_PTR(fir_create_real(nullptr, 3)),
    NULL_HANDLE_PTR(resamp_create_custom(4, 3, nullptr, 0.5)),
    NULL_HANDLE_PTR(hbdecim_create(2, nullptr)),
    NULL_HANDLE_PTR(hbdecim_r2c_create(2, nullptr)),
};

// A live block and a NULL array (with a count that would use it): nothing
// written, nothing read, the block's state unchanged.
const Row kNullArray[] = {
    NULL_ARRAY(lo, lo_steps(h, 4, nullptr, 4), 0),
    NULL_ARRAY(lo, lo_steps_ctrl(h, nullptr, 4, g_out, 4), 0),
    NULL_ARRAY(lo, lo_steps_ctrl(h, g_ctrl, 4, nullptr, 4), 0),
    NULL_ARRAY(lo, lo_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(lo, lo_get_state(h, nullptr)),
    NULL_ARRAY(fir, fir_execute(h, nullptr, 4, g_out), 0),
    NULL_ARRAY(fir, fir_execute(h, g_x, 4, nullptr), 0),
    NULL_ARRAY(fir, fir_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(fir, fir_get_state(h, nullptr)),
    NULL_ARRAY(resamp, resamp_execute(h, nullptr, 4, g_out, 8), 0),
    NULL_ARRAY(resamp, resamp_execute(h, g_x, 4, nullptr, 8), 0),
    NULL_ARRAY(resamp, resamp_execute_ctrl_push(h, nullptr, 8, cf32{1, 0}, 0), 0),
    NULL_ARRAY(resamp, resamp_execute_ctrl(h, nullptr, g_ctrl, 4, g_out, 8), 0),
    NULL_ARRAY(resamp, resamp_execute_ctrl(h, g_x, nullptr, 4, g_out, 8), 0),
    NULL_ARRAY(resamp, resamp_execute_ctrl(h, g_x, g_ctrl, 4, nullptr, 8), 0),
    NULL_ARRAY(resamp, resamp_interp_fill(h, nullptr, g_out, 4), 0),
    NULL_ARRAY(resamp, resamp_interp_fill(h, g_x, nullptr, 4), 0),
    NULL_ARRAY(resamp, resamp_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(resamp, resamp_get_state(h, nullptr)),
    NULL_ARRAY(hb, hbdecim_execute(h, nullptr, 4, g_out, 4), 0),
    NULL_ARRAY(hb, hbdecim_execute(h, g_x, 4, nullptr, 4), 0),
    NULL_ARRAY(hb, hbdecim_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(hb, hbdecim_get_state(h, nullptr)),
    NULL_ARRAY(r2c, hbdecim_r2c_execute(h, nullptr, 4, g_out, 4), 0),
    NULL_ARRAY(r2c, hbdecim_r2c_execute(h, g_outf, 4, nullptr, 4), 0),
    NULL_ARRAY(r2c, hbdecim_r2c_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(r2c, hbdecim_r2c_get_state(h, nullptr)),
    NULL_ARRAY(cic, cic_decimate(h, nullptr, 4, g_out, 4), 0),
    NULL_ARRAY(cic, cic_decimate(h, g_x, 4, nullptr, 4), 0),
    NULL_ARRAY(cic, cic_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(cic, cic_get_state(h, nullptr)),
    NULL_ARRAY_VOID(agc, agc_steps(h, nullptr, g_out, 4)),
    NULL_ARRAY_VOID(agc, agc_steps(h, g_x, nullptr, 4)),
    NULL_ARRAY(agc, agc_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(agc, agc_get_state(h, nullptr)),
    NULL_ARRAY(rc, RateConverter_execute(h, nullptr, 8, g_out, 8), 0),
    NULL_ARRAY(rc, RateConverter_execute(h, g_x, 8, nullptr, 8), 0),
    NULL_ARRAY(rc, RateConverter_execute_ctrl(h, nullptr, 8, g_out, 8, 0), 0),
    NULL_ARRAY(rc, RateConverter_execute_ctrl(h, g_x, 8, nullptr, 8, 0), 0),
    NULL_ARRAY(rc, RateConverter_execute_ctrl_push(h, nullptr, 8, cf32{1, 0}, 0), 0),
    NULL_ARRAY(rc, RateConverter_execute_ctrl_push_tap(h, nullptr, 8, g_x, nullptr, cf32{1, 0}, 0), 0),
    NULL_ARRAY(rc, RateConverter_stage_label(h, 0, nullptr, 8), 0),
    NULL_ARRAY(rc, RateConverter_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(rc, RateConverter_get_state(h, nullptr)),
    NULL_ARRAY(ddc, ddc_execute(h, nullptr, 8, g_out, 8), 0),
    NULL_ARRAY(ddc, ddc_execute(h, g_x, 8, nullptr, 8), 0),
    NULL_ARRAY(ddc, ddc_execute_ctrl(h, nullptr, 8, g_out, 8, 0, 0), 0),
    NULL_ARRAY(ddc, ddc_execute_ctrl(h, g_x, 8, nullptr, 8, 0, 0), 0),
    NULL_ARRAY(ddc, ddc_execute_ctrl_push(h, nullptr, 8, cf32{1, 0}, 0, 0), 0),
    NULL_ARRAY(ddc, ddc_execute_ctrl_push_tap(h, nullptr, 8, g_x, nullptr, cf32{1, 0}, 0, 0), 0),
    NULL_ARRAY(ddc, ddc_execute_ctrl_push_tap2(h, nullptr, 8, g_x, nullptr, g_x, cf32{1, 0}, 0, 0, nullptr), 0),
    NULL_ARRAY(ddc, ddc_run(h, nullptr, nullptr, nullptr, 8, g_out, 8), 0),
    NULL_ARRAY(ddc, ddc_run(h, nullptr, nullptr, g_x, 8, nullptr, 8), 0),
    NULL_ARRAY(ddc, ddc_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(ddc, ddc_get_state(h, nullptr)),
    NULL_ARRAY_VOID(trace, acc_trace_accumulate(h, nullptr, 8)),
    NULL_ARRAY(trace, acc_trace_value(h, 8, nullptr, 8), 0),
    NULL_ARRAY(trace, acc_trace_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(trace, acc_trace_get_state(h, nullptr)),
    NULL_ARRAY(psd, psd_accumulate(h, nullptr, 32), 0),
    NULL_ARRAY(psd, psd_accumulate_real(h, nullptr, 32), 0),
    NULL_ARRAY(psd, psd_power_twosided(h, 4, nullptr, 4), 0),
    NULL_ARRAY(psd, psd_power_onesided(h, 4, nullptr, 4), 0),
    NULL_ARRAY(psd, psd_psd_db(h, 4, nullptr, 4), 0),
    NULL_ARRAY(psd, psd_psd_dbhz(h, 4, nullptr, 4), 0),
    NULL_ARRAY(psd, psd_band_power(h, nullptr, 4, g_outf, 4), 0),
    NULL_ARRAY(psd, psd_band_power(h, g_ctrl, 4, nullptr, 4), 0),
    NULL_ARRAY(psd, psd_total_band_power(h, nullptr, 4), -200),
    NULL_ARRAY(psd, psd_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(psd, psd_get_state(h, nullptr)),
    NULL_ARRAY(specan, specan_execute(h, nullptr, 8, g_outf, 8), 0),
    NULL_ARRAY(specan, specan_execute(h, g_x, 8, nullptr, 8), 0),
    NULL_ARRAY(specan, specan_response_db(h, nullptr, 8), 0),
    NULL_ARRAY(specan, specan_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(specan, specan_get_state(h, nullptr)),
    NULL_ARRAY(rc, RateConverter_stage_response(h, 0, 1.0, nullptr, 4, g_ctrl), 0),
    NULL_ARRAY(rc, RateConverter_stage_response(h, 0, 1.0, g_ctrl, 4, nullptr), 0),
    NULL_ARRAY(analyser, analyser_execute(h, nullptr, 8, g_outf, g_flags, 4), 0),
    NULL_ARRAY(analyser, analyser_execute(h, g_x, 8, nullptr, g_flags, 4), 0),
    NULL_ARRAY(analyser, analyser_execute_power(h, nullptr, 8, g_outf, g_ctrl, g_flags, 4), 0),
    NULL_ARRAY(analyser, analyser_execute_iq(h, nullptr, 8, IQ_CU8, 127.5f, 1.0f, g_outf, g_flags, 4, nullptr), 0),
    NULL_ARRAY(analyser, analyser_levels(h, nullptr, g_outf, 4), 0),
    NULL_ARRAY(analyser, analyser_levels(h, g_ctrl, nullptr, 4), 0),
    NULL_ARRAY(analyser, analyser_frequencies(h, nullptr, 4), 0),
    NULL_ARRAY(analyser, analyser_point_bins(h, nullptr, g_bins, 4), 0),
    NULL_ARRAY(analyser, analyser_point_bins(h, g_bins, nullptr, 4), 0),
    NULL_ARRAY(analyser, analyser_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(analyser, analyser_get_state(h, nullptr)),
    NULL_ARRAY(analyser, cfar_config_for_analyser(nullptr, h), ERR_INVAL),
    NULL_ARRAY(cfar, cfar_execute(h, nullptr, 2, g_flags, g_noise, 2), 0),
    NULL_ARRAY(cfar, cfar_execute(h, g_ctrl, 2, nullptr, g_noise, 2), 0),
    NULL_ARRAY(cfar, cfar_flush(h, nullptr, g_noise, 2), 0),
    NULL_ARRAY(cfar, cfar_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(cfar, cfar_get_state(h, nullptr)),
    NULL_ARRAY(zero_span, zero_span_execute(h, nullptr, 8, g_ctrl, 8), 0),
    NULL_ARRAY(zero_span, zero_span_execute(h, g_x, 8, nullptr, 8), 0),
    NULL_ARRAY(zero_span, zero_span_set_state(h, nullptr), ERR_INVAL),
    NULL_ARRAY_VOID(zero_span, zero_span_get_state(h, nullptr)),
};

// Exports that take no handle and no array: nothing for the NULL rule to hold.
const char *const kNoPointerArguments[] = {
    "quenra_version", "lo_sin_lut", "lo_create", "lo_steps_max_out", "lo_steps_ctrl_max_out",
    "fir_execute_max_out", "resamp_create", "cic_create", "cic_decimate_max_out", "agc_create",
    "agc_settling_samples", "settling_samples", "RateConverter_create", "RateConverter_create_matched",
    "ddc_create", "ddc_create_matched", "acc_trace_create", "psd_create", "specan_create", "fft_create",
    "pocketfft_plan_1d", "pocketfft_plan_2d", "qn_tlm_create", "iq_sample_bytes", "kaiser_beta",
    "kaiser_beta_for_sidelobe", "kaiser_num_taps", "meas_noise_bias_db", "cfar_ca_false_alarm", "cfar_os_false_alarm",
};

// GoogleTest accepts only letters, digits and underscores in a parameter's name and requires names
// to be unique within a suite. The index makes them unique, since one function often has several
// rows (meas_peaks has four). The text is cut at the first parenthesis and other characters become
// underscores: row 0 of kNullArray, "lo: lo_steps(h, ...", turns into "0_lo__lo_steps".
std::string row_name(const ::testing::TestParamInfo<Row> &info) {
  std::string s = std::to_string(info.index) + "_";
  // The cast matters where char is signed: isalnum is undefined for negative values other than
  // EOF.
  for (const char *c = info.param.name; *c && *c != '('; ++c) s += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return s;
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Row. Without it a parameter is printed as the raw bytes of the structure, which include
// addresses and say nothing about the call.
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// An empty fixture: the suite needs no set-up, as a row carries all it does in holds. Making each
// row a parameter gives it a test of its own, so one failure neither hides the others nor leaves
// the failing call in doubt.
class NullHandle : public ::testing::TestWithParam<Row> {};
TEST_P(NullHandle, DoesNothingAndSaysSo) { EXPECT_TRUE(GetParam().holds()) << GetParam().name; }
INSTANTIATE_TEST_SUITE_P(Interface, NullHandle, ::testing::ValuesIn(kNullHandle), row_name);

// A separate suite although the body is the same, because its rows come from kNullArray and go
// through untouched(), which creates, feeds and destroys a block per row. The separate name lets a
// test filter pick the two kinds apart.
class NullArray : public ::testing::TestWithParam<Row> {};
TEST_P(NullArray, LeavesTheBlockUntouched) { EXPECT_TRUE(GetParam().holds()) << GetParam().name; }
INSTANTIATE_TEST_SUITE_P(Interface, NullArray, ::testing::ValuesIn(kNullArray), row_name);

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The identifier that ends just before position end of s (spaces and '*' skipped).
std::string identifier_before(const std::string &s, std::size_t end) {
  while (end > 0 && s[end - 1] == ' ') --end;
  // Spaces before end are skipped, so "name (" works like "name(". A '*' is not skipped but ends
  // the scan to the left, being no identifier character: for "lo_t *lo_create(" the result is
  // "lo_create".
  std::size_t begin = end;
  while (begin > 0 && ident_char(s[begin - 1])) --begin;
  // Empty when no identifier character comes right before the spaces; declared_exports() checks
  // for that.
  return s.substr(begin, end - begin);
}

// The functions and data the public header exports, as the exports check reads
// them: after each QN_API, the name before the first '(' or '[' of the line.
// (Scanned by hand: std::regex trips GCC's uninitialised warnings under the sanitizers.)
std::set<std::string> declared_exports() {
  // The path is a macro that the build has to define. If the file cannot be opened, getline fails
  // at once and the set comes back empty, which the size check in CoversEveryExport catches.
  std::ifstream in(QN_PUBLIC_HEADER);
  std::set<std::string> out;
  // Each line is read on its own, so an export is seen when QN_API, its name and the opening
  // parenthesis or bracket are all on one line. Header declarations have to keep to that layout to
  // be counted.
  for (std::string line; std::getline(in, line);) {
    // Skipping preprocessor lines keeps the definition of QN_API itself, and conditions that
    // mention it, out of the result. The '#' must be in the first column for this.
    if (line.empty() || line[0] == '#') continue;
    // Goes on searching after a hit, so several declarations on one line are all found; 6 is the
    // length of "QN_API". The continue statements below still run this step, so they move on to
    // the next match instead of looping on the same one.
    for (std::size_t at = line.find("QN_API"); at != std::string::npos; at = line.find("QN_API", at + 6)) {
      // The search takes whichever of the three characters comes first after QN_API. A parenthesis
      // means a function and a bracket an array, and the name stands just before either. A
      // semicolon first means the declaration has neither, and it is passed over so that a later
      // declaration's parenthesis on the same line is not taken for its own.
      const std::size_t open = line.find_first_of("([;", at);
      if (open == std::string::npos || line[open] == ';') continue;
      const std::string name = identifier_before(line, open);
      // The name equals "QN_API" when nothing but spaces stands between the macro and the
      // parenthesis; that is no export.
      if (!name.empty() && name != "QN_API") out.insert(name);
    }
  }
  // Being a std::set, the result has no duplicates and is in sorted order, which the set
  // difference in CoversEveryExport relies on.
  return out;
}

// The function a row calls: the identifier before its first "(" (after "family: ").
std::string called(const char *row) {
  // Traced for "lo: lo_steps(h, 4, nullptr, 4)": the ": " is at 2 and the first parenthesis at 12,
  // so the prefix goes and "lo_steps(h, ..." is left, from which identifier_before takes
  // "lo_steps". A NULL handle row has no prefix and goes straight to that last step.
  std::string s(row);
  const auto colon = s.find(": ");
  // The prefix counts as one only if it comes before the first parenthesis; a ": " among the
  // arguments, as in a conditional expression, is left alone.
  if (colon != std::string::npos && colon < s.find('(')) s = s.substr(colon + 2);
  const auto open = s.find('(');
  return open == std::string::npos ? s : identifier_before(s, open);
}

// Compares the tables with the header in both directions: an export with no entry is reported as
// missing, and a kNoPointerArguments entry that the header no longer declares as stale. The rows
// need no stale check, since they call their functions and would not compile without a
// declaration. What is checked is that a function has some row, not that each of its pointer
// arguments has one.
TEST(NullTable, CoversEveryExport) {
  const auto exports = declared_exports();
  // Must be an ASSERT that ends the test. With an unreadable header the export set would be empty,
  // nothing could be missing from it, and the coverage check would pass without having looked at
  // anything.
  ASSERT_GT(exports.size(), 200u) << "cannot read " << QN_PUBLIC_HEADER;
  std::set<std::string> covered(std::begin(kNoPointerArguments), std::end(kNoPointerArguments));
  for (const Row &r : kNullHandle) covered.insert(called(r.name));
  for (const Row &r : kNullArray) covered.insert(called(r.name));
  for (const char *zero : {"kaiser_window", "hann_window", "kaiser_enbw"}) covered.insert(zero);  // below
  std::vector<std::string> missing;
  // set_difference needs both ranges sorted by the same ordering, and two std::set<std::string>
  // give that. It keeps what is in exports but not in covered; the reverse is no error here, so
  // extra names in covered do no harm.
  std::set_difference(exports.begin(), exports.end(), covered.begin(), covered.end(), std::back_inserter(missing));
  // All missing names are gathered into one message, so a single run shows every row that has to
  // be added.
  std::string list;
  for (const auto &m : missing) list += " " + m;
  EXPECT_TRUE(missing.empty()) << "exports without a NULL row (or a kNoPointerArguments entry):" << list;
  std::vector<std::string> stale;
  for (const char *name : kNoPointerArguments)
    if (!exports.count(name)) stale.push_back(name);
  // Unlike the missing list, this names just the first stale entry; with several, the next one
  // appears after that one is removed. The conditional keeps stale[0] from being read on an empty
  // vector.
  EXPECT_TRUE(stale.empty()) << "kNoPointerArguments names " << (stale.empty() ? "" : stale[0]) << ", not exported";
}

// Zero counts with NULL arrays were valid empty calls and stay so.
TEST(NullArrayZeroCount, StaysAValidEmptyCall) {
  // The blocks here are live, so the NULL arrays with a count of zero are the one unusual thing
  // about the calls. This is the counterpart of the NULL array rows, which pass a non-zero count:
  // a check that refused NULL without looking at the count would still satisfy those rows.
  lo_t *lo = lo_create(0.1);
  EXPECT_EQ(lo_steps(lo, 0, nullptr, 0), 0u);
  fir_t *f = fir_create(kTaps, 3);
  EXPECT_EQ(fir_execute(f, nullptr, 0, nullptr), 0u);
  psd_t *p = mk_psd();
  EXPECT_EQ(psd_accumulate(p, nullptr, 0), 0u);
  specan_t *s = mk_specan();
  EXPECT_EQ(specan_execute(s, nullptr, 0, nullptr, 0), 0u);
  // These two return nothing, so the check is that they come back without touching the NULL array.
  kaiser_window(nullptr, 0, 5.0f);
  hann_window(nullptr, 0);
  EXPECT_EQ(kaiser_enbw(nullptr, 0), 0.0f);
  // The blocks are released by hand. The checks above are EXPECTs, which let the test go on after
  // a failure, so these lines are reached and a failed check does not also show up as a leak.
  specan_destroy(s);
  psd_destroy(p);
  fir_destroy(f);
  lo_destroy(lo);
}

}  // namespace
