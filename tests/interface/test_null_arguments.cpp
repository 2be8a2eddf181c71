// One rule for NULL across the whole C interface: a NULL handle, or a NULL
// array that the call would read or write, makes the call do nothing; count
// operations return 0, int operations ERR_INVAL, value queries 0 and pointer
// queries NULL. A zero count with a NULL array stays a valid empty call.
// One row per exported function that takes a handle or an array.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quenra/quenra.h"

namespace {

struct Row {
  const char *name;
  std::function<bool()> holds;  // true when the call kept the rule
};

// The state blob of a live block, to show that a refused call touched nothing.
#define QN_BLOB_OF(prefix, type)                                   \
  std::vector<unsigned char> blob_of(const type *h) {              \
    std::vector<unsigned char> b(prefix##_state_bytes(h));         \
    prefix##_get_state(h, b.data());                               \
    return b;                                                      \
  }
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
#undef QN_BLOB_OF

// Runs call on a block fresh from make that has seen some signal, and holds
// when call's result equals want and the block's blob did not move.
template <class H, class Destroy, class Feed, class Call>
bool untouched(H *h, Destroy destroy, Feed feed, Call call, double want) {
  if (!h) return false;
  feed(h);
  const auto before = blob_of(h);
  const double got = call(h);
  const bool same = blob_of(h) == before;
  destroy(h);
  return got == want && same;
}

std::vector<cf32> tone(std::size_t n) {
  std::vector<cf32> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = cf32{0.5f * float(i % 7) - 1.0f, 0.25f * float(i % 5)};
  return x;
}

const float kHalfband[] = {0.6f, -0.1f};  // two branch taps (any values do)
const cf32 kTaps[] = {{0.5f, 0}, {0.25f, 0}, {0.25f, 0}};

lo_t *mk_lo() { return lo_create(0.1); }
fir_t *mk_fir() { return fir_create(kTaps, 3); }
resamp_t *mk_resamp() { return resamp_create(1.5); }
hbdecim_t *mk_hb() { return hbdecim_create(2, kHalfband); }
hbdecim_r2c_t *mk_r2c() { return hbdecim_r2c_create(2, kHalfband); }
cic_t *mk_cic() { return cic_create(4); }
agc_t *mk_agc() { return agc_create(0, 0.01, 0.5); }
RateConverter *mk_rc() { return RateConverter_create(1, 0.3); }
ddc_t *mk_ddc() { return ddc_create(0.1, 0.3); }
acc_trace_t *mk_trace() { return acc_trace_create(8, ACC_TRACE_MEAN, 0); }
psd_t *mk_psd() { return psd_create(16, WINDOW_HANN, 1, 0, ACC_TRACE_MEAN, 1e3, 0, 1, 0); }
specan_t *mk_specan() { return specan_create(1e6, 1e5, 2e4, 0, 1e4, 0, 1, 0, WINDOW_HANN, 2); }

void feed_lo(lo_t *h) { cf32 o[9]; lo_steps(h, 9, o, 9); }
void feed_fir(fir_t *h) { auto x = tone(9); fir_execute(h, x.data(), 9, x.data()); }
void feed_resamp(resamp_t *h) { auto x = tone(9); cf32 o[32]; resamp_execute(h, x.data(), 9, o, 32); }
void feed_hb(hbdecim_t *h) { auto x = tone(9); cf32 o[9]; hbdecim_execute(h, x.data(), 9, o, 9); }
void feed_r2c(hbdecim_r2c_t *h) { float x[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}; cf32 o[9]; hbdecim_r2c_execute(h, x, 9, o, 9); }
void feed_cic(cic_t *h) { auto x = tone(9); cf32 o[9]; cic_decimate(h, x.data(), 9, o, 9); }
void feed_agc(agc_t *h) { auto x = tone(9); agc_steps(h, x.data(), x.data(), 9); }
void feed_rc(RateConverter *h) { auto x = tone(99); cf32 o[99]; RateConverter_execute(h, x.data(), 99, o, 99); }
void feed_ddc(ddc_t *h) { auto x = tone(99); cf32 o[99]; ddc_execute(h, x.data(), 99, o, 99); }
void feed_trace(acc_trace_t *h) { float x[8] = {1, 2, 3, 4, 5, 6, 7, 8}; acc_trace_accumulate(h, x, 8); }
void feed_psd(psd_t *h) { auto x = tone(32); psd_accumulate(h, x.data(), 32); }
void feed_specan(specan_t *h) { auto x = tone(999); float o[64]; specan_execute(h, x.data(), 999, o, 64); }

#define NULL_HANDLE(call, want) Row{#call, [] { return double(call) == double(want); }}
#define NULL_HANDLE_VOID(call) Row{#call, [] { call; return true; }}
#define NULL_HANDLE_PTR(call) Row{#call, [] { return (call) == nullptr; }}
// A live block of family fam, fed, then h handed to call with a NULL array.
#define NULL_ARRAY(fam, call, want)                                                                   \
  Row{#fam ": " #call, [] {                                                                           \
        return untouched(mk_##fam(), fam##_destroy_fn, feed_##fam, [](auto *h) { return double(call); }, \
                         double(want));                                                               \
      }}
#define NULL_ARRAY_VOID(fam, call)                                                                  \
  Row{#fam ": " #call, [] {                                                                         \
        return untouched(mk_##fam(), fam##_destroy_fn, feed_##fam, [](auto *h) { call; return 0.0; }, \
                         0.0);                                                                      \
      }}

const auto lo_destroy_fn = lo_destroy;
const auto fir_destroy_fn = fir_destroy;
const auto resamp_destroy_fn = resamp_destroy;
const auto hb_destroy_fn = hbdecim_destroy;
const auto r2c_destroy_fn = hbdecim_r2c_destroy;
const auto cic_destroy_fn = cic_destroy;
const auto agc_destroy_fn = agc_destroy;
const auto rc_destroy_fn = RateConverter_destroy;
const auto ddc_destroy_fn = ddc_destroy;
const auto trace_destroy_fn = acc_trace_destroy;
const auto psd_destroy_fn = psd_destroy;
const auto specan_destroy_fn = specan_destroy;

cf32 g_out[256];
float g_outf[256];
cf32 g_x[256];
unsigned char g_blob[64];
double g_ctrl[256];

const Row kNullHandle[] = {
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
};

std::string row_name(const ::testing::TestParamInfo<Row> &info) {
  std::string s = std::to_string(info.index) + "_";
  for (const char *c = info.param.name; *c && *c != '('; ++c) s += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return s;
}

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class NullHandle : public ::testing::TestWithParam<Row> {};
TEST_P(NullHandle, DoesNothingAndSaysSo) { EXPECT_TRUE(GetParam().holds()) << GetParam().name; }
INSTANTIATE_TEST_SUITE_P(Interface, NullHandle, ::testing::ValuesIn(kNullHandle), row_name);

class NullArray : public ::testing::TestWithParam<Row> {};
TEST_P(NullArray, LeavesTheBlockUntouched) { EXPECT_TRUE(GetParam().holds()) << GetParam().name; }
INSTANTIATE_TEST_SUITE_P(Interface, NullArray, ::testing::ValuesIn(kNullArray), row_name);

// Zero counts with NULL arrays were valid empty calls and stay so.
TEST(NullArrayZeroCount, StaysAValidEmptyCall) {
  lo_t *lo = lo_create(0.1);
  EXPECT_EQ(lo_steps(lo, 0, nullptr, 0), 0u);
  fir_t *f = fir_create(kTaps, 3);
  EXPECT_EQ(fir_execute(f, nullptr, 0, nullptr), 0u);
  psd_t *p = mk_psd();
  EXPECT_EQ(psd_accumulate(p, nullptr, 0), 0u);
  specan_t *s = mk_specan();
  EXPECT_EQ(specan_execute(s, nullptr, 0, nullptr, 0), 0u);
  kaiser_window(nullptr, 0, 5.0f);
  hann_window(nullptr, 0);
  EXPECT_EQ(kaiser_enbw(nullptr, 0), 0.0f);
  specan_destroy(s);
  psd_destroy(p);
  fir_destroy(f);
  lo_destroy(lo);
}

}  // namespace
