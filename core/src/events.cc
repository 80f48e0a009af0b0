/*
 * Turns run events into JSON lines and writes them to a file through a fixed buffer. The format
 * functions build a whole line in a string, starting with the shared head and adding their own
 * keys in a fixed order. log_gate_event decides whether a gate event is due, times it, and passes
 * the line to EventLog::write. That copies small writes into the buffer and drains it when space
 * runs out; the destructor drains what remains. System calls go through blocking_call, so an
 * interrupted one is retried or given up as the hooks decide.
 */
#include "core/src/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/src/blocking.h"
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

std::string event_float(double v, int digits) {
  std::string s;
  append_event_float(s, v, digits);
  return s;
}

double elapsed_ms(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A negative duration counts as zero.
  if (ns < 0) ns = 0;
  double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return secs * 1000.0;
}

std::unique_ptr<EventLog> EventLog::open(const std::string& path) {
  // The system call would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) throw OSError("file name contains a NUL byte");
  // A FIFO waits here for its reader.
  int fd =
      blocking_call([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  // blocking_call restores errno from the failed attempt before returning, so it still describes
  // the open.
  if (fd < 0) throw OSError::from_errno(errno);
  return std::unique_ptr<EventLog>(new EventLog(fd));
}

EventLog::EventLog(int fd) : fd_(fd), buffer_(new char[kCapacity]) {}

EventLog::~EventLog() {
  // Closing may not raise: a Ctrl-C here only ends the write-out, and is handled later.
  if (!writing_out_) write_out(/*may_raise=*/false);
  ::close(fd_);
}

// Writes past the buffer, so the caller must have drained it first to keep the bytes in order.
// Partial writes advance the pointer and continue. A result of 0 counts as failure, since retrying
// without progress could loop forever.
bool EventLog::write_all(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = blocking_call([&] { return ::write(fd_, data, n); });
    if (w < 0) return false;
    if (w == 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool EventLog::write_out(bool may_raise) {
  // An Interrupted thrown from here leaves the flag raised, as any fault does: the buffer is then not
  // written again at release.
  writing_out_ = true;
  size_t done = 0;
  bool ok = true;
  while (done < len_) {
    ssize_t w = blocking_call([&] { return ::write(fd_, buffer_.get() + done, len_ - done); }, may_raise);
    if (w < 0) {
      ok = false;
      break;
    }
    if (w == 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Moves the unwritten tail to the front even after a failure, so a later attempt does not repeat
  // bytes already in the file. With 100 bytes buffered and 60 written, the last 40 move to offset
  // 0. The ranges can overlap, hence memmove.
  if (done > 0) {
    std::memmove(buffer_.get(), buffer_.get() + done, len_ - done);
    len_ -= done;
  }
  // Reached on success and on an I/O error alike, so after an error the destructor still tries the
  // remaining bytes once more.
  writing_out_ = false;
  return ok;
}

bool EventLog::write(std::string_view bytes) {
  // len_ never exceeds kCapacity, so the subtraction cannot wrap. With 8100 bytes buffered, 92 are
  // free and a 100-byte line takes the path below.
  if (bytes.size() <= kCapacity - len_) {
    std::memcpy(buffer_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return true;
  }
  if (!write_out()) return false;
  // The buffer is empty here, so writing directly keeps the order, and a smaller write can be
  // copied to offset 0.
  if (bytes.size() >= kCapacity) return write_all(bytes.data(), bytes.size());
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  len_ = bytes.size();
  return true;
}

namespace {

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_u128(std::string& out, unsigned __int128 v) {
  // The largest 128-bit value has 39 decimal digits. They are produced lowest first, so the buffer
  // fills from its end, and the do-while still writes one digit for zero.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

void append_opt_u64(std::string& out, const std::optional<uint64_t>& v) {
  if (v) {
    append_u64(out, *v);
  } else {
    out += "null";
  }
}

/// The keys every event starts with: the event name and where in the circuit the run stands.
void append_event_head(std::string& out, const char* event, uint64_t gate_idx, uint64_t layer_idx,
                       const std::optional<uint64_t>& qiskit_gate_idx) {
  // Leaves the object open and without a trailing comma, so each caller starts its next key with
  // one and closes the brace itself.
  out += "{\"event\":\"";
  out += event;
  out += "\",\"gate_idx\":";
  append_u64(out, gate_idx);
  out += ",\"layer_idx\":";
  append_u64(out, layer_idx);
  out += ",\"qiskit_gate_idx\":";
  append_opt_u64(out, qiskit_gate_idx);
}

}  // namespace

std::string format_gate_event(const GateEvent& e) {
  std::string s;
  s.reserve(160);
  append_event_head(s, "gate", e.gate_idx, e.layer_idx, e.qiskit_gate_idx);
  s += ",\"map_terms\":";
  append_u64(s, e.map_terms);
  s += ",\"outbox_terms\":";
  append_u64(s, e.outbox_terms);
  // Without a monomial total the key is left out entirely, unlike the average below, which is
  // written as null.
  if (e.monomials) {
    s += ",\"monomials\":";
    append_u128(s, *e.monomials);
  }
  s += ",\"avg_ms_per_gate\":";
  if (e.avg_ms_per_gate) {
    append_event_float(s, *e.avg_ms_per_gate, 6);
  } else {
    s += "null";
  }
  s += "}\n";
  return s;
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
  std::string s;
  s.reserve(320);
  append_event_head(s, "truncation", e.gate_idx, e.layer_idx, e.qiskit_gate_idx);
  s += ",\"trigger\":\"";
  s += e.trigger;
  s += "\",\"terms_before\":";
  append_u64(s, e.terms_before);
  s += ",\"terms_after\":";
  append_u64(s, e.terms_after);
  s += ",\"terms_discarded\":";
  // Unsigned subtraction: terms_after must not exceed terms_before.
  append_u64(s, e.terms_before - e.terms_after);
  s += ",\"discarded_coeff_l1\":";
  append_event_float(s, e.discarded_coeff_l1, 6);
  s += ",\"discarded_coeff_max\":";
  append_event_float(s, e.discarded_coeff_max, 6);
  s += ",\"weight_cutoff\":";
  if (e.weight_cutoff) {
    append_u64(s, *e.weight_cutoff);
  } else {
    s += "null";
  }
  s += ",\"coeff_cutoff\":";
  append_event_float(s, e.coeff_cutoff, 6);
  s += ",\"elapsed_ms\":";
  append_event_float(s, e.elapsed_ms, 3);
  s += "}\n";
  return s;
}

std::string format_surrogate_flush_deferred_event(const SurrogateFlushDeferredEvent& e) {
  std::string s;
  s.reserve(200);
  append_event_head(s, "surrogate_flush_deferred", e.gate_idx, e.layer_idx, e.qiskit_gate_idx);
  s += ",\"trigger\":\"";
  s += e.trigger;
  s += "\",\"terms\":";
  append_u64(s, e.terms);
  s += ",\"monomials\":";
  append_u128(s, e.monomials);
  s += ",\"reason\":\"intermediate_boundary\"}\n";
  return s;
}

std::string format_surrogate_merge_event(const SurrogateMergeEvent& e) {
  std::string s;
  s.reserve(200);
  append_event_head(s, "surrogate_merge", e.gate_idx, e.layer_idx, e.qiskit_gate_idx);
  s += ",\"terms_before\":";
  append_u64(s, e.terms_before);
  s += ",\"terms_after\":";
  append_u64(s, e.terms_after);
  s += ",\"monomials_after\":";
  append_u128(s, e.monomials_after);
  s += "}\n";
  return s;
}

std::string format_surrogate_flush_event(const SurrogateFlushEvent& e) {
  std::string s;
  s.reserve(360);
  append_event_head(s, "surrogate_flush", e.gate_idx, e.layer_idx, e.qiskit_gate_idx);
  s += ",\"trigger\":\"";
  s += e.trigger;
  s += "\",\"terms_before\":";
  append_u64(s, e.terms_before);
  s += ",\"terms_after\":";
  append_u64(s, e.terms_after);
  s += ",\"terms_discarded\":";
  append_u64(s, e.terms_before >= e.terms_after ? e.terms_before - e.terms_after : 0);
  s += ",\"monomials_before\":";
  append_u128(s, e.monomials_before);
  s += ",\"monomials_after\":";
  append_u128(s, e.monomials_after);
  s += ",\"monomials_discarded\":";
  // The count after a flush may be the larger one, in which case the discarded number is reported
  // as 0: 1 before and 5 after gives 0. The term count above is clamped in the same way.
  append_u128(s, e.monomials_before >= e.monomials_after ? e.monomials_before - e.monomials_after : 0);
  s += ",\"frequency\":";
  append_opt_u64(s, e.frequency);
  s += ",\"weight\":";
  if (e.weight) {
    append_u64(s, *e.weight);
  } else {
    s += "null";
  }
  s += ",\"coefficient\":";
  if (e.coefficient) {
    // Three fraction digits here, so 1e-3 is written as 1.000e-3.
    append_event_float(s, *e.coefficient, 3);
  } else {
    s += "null";
  }
  s += ",\"elapsed_ms\":";
  append_event_float(s, e.elapsed_ms, 3);
  s += "}\n";
  return s;
}

}  // namespace velkor
