#include "core/src/events.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/src/fault.h"

namespace velkor {

void append_event_float(std::string& out, double v, int digits) {
  // NaN and the infinities are handled first because to_chars writes them without an exponent, and
  // the search for 'e' below needs one.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits);
  // to_chars writes the exponent as e+XX / e-XX with at least two digits; rewrite it.
  char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
  // Copies the mantissa together with the 'e', then rebuilds the exponent: 1.500000e-03 becomes
  // 1.500000e-3. The zero-skipping loop stops at the last digit, so e+00 becomes e0 and not a bare
  // e.
  out.append(buf, static_cast<size_t>(e + 1 - buf));
  const char* p = e + 1;
  if (*p == '-') out += *p++;
  if (*p == '+') ++p;
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, static_cast<size_t>(end - p));
}

double elapsed_ms(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A negative duration counts as zero.
  if (ns < 0) ns = 0;
  double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return secs * 1000.0;
}

std::unique_ptr<EventLog> EventLog::open(const std::string& path) {
  // Written in place, not replaced: the lines reach the file as the run goes, for a reader following
  // it, and what a crashed run wrote is kept. A FIFO waits here for its reader.
  return std::unique_ptr<EventLog>(new EventLog(io::File::open(path, O_WRONLY | O_CREAT | O_TRUNC)));
}

EventLog::EventLog(io::File file) : file_(std::move(file)), out_(file_, kCapacity) {}

EventLog::~EventLog() {
  // Closing may not raise: a Ctrl-C here only ends the write-out, and is handled later.
  if (!writing_out_) write_out(/*may_raise=*/false);
}

bool EventLog::write_out(bool may_raise) {
  // An Interrupted thrown from here leaves the flag raised, as any fault does: the buffer is then not
  // written again at release.
  writing_out_ = true;
  try {
    out_.flush(may_raise);
  } catch (const OSError&) {
    writing_out_ = false;
    return false;
  }
  writing_out_ = false;
  return true;
}

bool EventLog::write(std::string_view bytes) {
  try {
    if (bytes.size() > kCapacity - out_.buffered()) {
      if (!write_out()) return false;
      if (bytes.size() >= kCapacity) {
        file_.write_all(bytes.data(), bytes.size());
        return true;
      }
    }
    out_.write(bytes.data(), bytes.size());
  } catch (const OSError&) {
    return false;
  }
  return true;
}

namespace {

/// One event line: "{", the pairs in the order they are added, "}" and a line feed. Every event starts
/// with its kind and where in the circuit the run stands.
class JsonLine {
 public:
  JsonLine(const char* event, uint64_t gate_idx, uint64_t layer_idx,
           const std::optional<uint64_t>& qiskit_gate_idx) {
    s_.reserve(320);
    s_ += "{\"event\":\"";
    s_ += event;
    s_ += '"';
    u64("gate_idx", gate_idx).u64("layer_idx", layer_idx).opt_u64("qiskit_gate_idx", qiskit_gate_idx);
  }

  JsonLine& u64(const char* k, uint64_t v) {
    key(k);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, end);
    return *this;
  }
  JsonLine& u128(const char* k, unsigned __int128 v) {
    key(k);
    char buf[40];
    char* p = buf + sizeof buf;
    do {
      *--p = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    } while (v != 0);
    s_.append(p, buf + sizeof buf);
    return *this;
  }
  template <typename T>
  JsonLine& opt_u64(const char* k, const std::optional<T>& v) {
    if (v) return u64(k, *v);
    return null(k);
  }
  /// Exponential with `digits` digits after the point (append_event_float).
  JsonLine& f(const char* k, double v, int digits) {
    key(k);
    append_event_float(s_, v, digits);
    return *this;
  }
  JsonLine& opt_f(const char* k, const std::optional<double>& v, int digits) {
    if (v) return f(k, *v, digits);
    return null(k);
  }
  /// A fixed word of the program, between double quotes.
  JsonLine& word(const char* k, std::string_view w) {
    key(k);
    s_ += '"';
    s_ += w;
    s_ += '"';
    return *this;
  }
  std::string finish() {
    s_ += "}\n";
    return std::move(s_);
  }

 private:
  JsonLine& null(const char* k) {
    key(k);
    s_ += "null";
    return *this;
  }
  void key(const char* k) {
    s_ += ",\"";
    s_ += k;
    s_ += "\":";
  }

  std::string s_;
};

template <typename T>
T saturating_difference(T a, T b) {
  return a >= b ? a - b : 0;
}

}  // namespace

std::string format_gate_event(const GateEvent& e) {
  JsonLine line("gate", e.gate_idx, e.layer_idx, e.qiskit_gate_idx);
  line.u64("map_terms", e.map_terms).u64("outbox_terms", e.outbox_terms);
  if (e.monomials) line.u128("monomials", *e.monomials);
  return line.opt_f("avg_ms_per_gate", e.avg_ms_per_gate, 6).finish();
}

void log_gate_event(EventLog* log, uint64_t log_every,
                    std::optional<std::chrono::steady_clock::time_point>& last_time,
                    uint64_t& last_logged_gate_idx, GateEvent e) {
  if (!log) return;
  // Zero means every gate; it would otherwise be a modulo by zero.
  if (log_every == 0) log_every = 1;
  if (e.gate_idx % log_every != 0) return;
  auto now = std::chrono::steady_clock::now();
  if (last_time) {
    // Averages over all gates since the last logged one: going from index 3 to 6 in 6 ms gives 2
    // ms per gate. An index that did not advance counts as one gate, which avoids both a zero
    // divisor and unsigned wrap-around.
    uint64_t gates = e.gate_idx > last_logged_gate_idx ? e.gate_idx - last_logged_gate_idx : 1;
    e.avg_ms_per_gate = elapsed_ms(now - *last_time) / static_cast<double>(gates);
  }
  // The clock and index move on before the write, so they are current even if it fails or throws
  // Interrupted. Time spent formatting and writing falls into the next interval.
  last_time = now;
  last_logged_gate_idx = e.gate_idx;
  log->write(format_gate_event(e));
}

std::string format_truncation_event(const TruncationEvent& e) {
  return JsonLine("truncation", e.gate_idx, e.layer_idx, e.qiskit_gate_idx)
      .word("trigger", e.trigger)
      .u64("terms_before", e.terms_before)
      .u64("terms_after", e.terms_after)
      .u64("terms_discarded", e.terms_before - e.terms_after)
      .f("discarded_coeff_l1", e.discarded_coeff_l1, 6)
      .f("discarded_coeff_max", e.discarded_coeff_max, 6)
      .opt_u64("weight_cutoff", e.weight_cutoff)
      .f("coeff_cutoff", e.coeff_cutoff, 6)
      .f("elapsed_ms", e.elapsed_ms, 3)
      .finish();
}

std::string format_surrogate_flush_deferred_event(const SurrogateFlushDeferredEvent& e) {
  return JsonLine("surrogate_flush_deferred", e.gate_idx, e.layer_idx, e.qiskit_gate_idx)
      .word("trigger", e.trigger)
      .u64("terms", e.terms)
      .u128("monomials", e.monomials)
      .word("reason", "intermediate_boundary")
      .finish();
}

std::string format_surrogate_merge_event(const SurrogateMergeEvent& e) {
  return JsonLine("surrogate_merge", e.gate_idx, e.layer_idx, e.qiskit_gate_idx)
      .u64("terms_before", e.terms_before)
      .u64("terms_after", e.terms_after)
      .u128("monomials_after", e.monomials_after)
      .finish();
}

std::string format_surrogate_flush_event(const SurrogateFlushEvent& e) {
  return JsonLine("surrogate_flush", e.gate_idx, e.layer_idx, e.qiskit_gate_idx)
      .word("trigger", e.trigger)
      .u64("terms_before", e.terms_before)
      .u64("terms_after", e.terms_after)
      .u64("terms_discarded", saturating_difference(e.terms_before, e.terms_after))
      .u128("monomials_before", e.monomials_before)
      .u128("monomials_after", e.monomials_after)
      .u128("monomials_discarded", saturating_difference(e.monomials_before, e.monomials_after))
      .opt_u64("frequency", e.frequency)
      .opt_u64("weight", e.weight)
      .opt_f("coefficient", e.coefficient, 3)
      .f("elapsed_ms", e.elapsed_ms, 3)
      .finish();
}

}  // namespace velkor
