/*
 * Pins the event log's output at two levels: the exact text of numbers and event lines, and the
 * moment at which bytes reach the file. The formatting tests fill event structs and compare whole
 * strings, so key order, digit counts and null handling are all fixed. The file tests open a log
 * on a path of their own, write through it and read that path back while the log is still open,
 * which separates buffered bytes from written ones. They release the log before unlinking the
 * path.
 */
#include "core/src/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/src/fault.h"

namespace velkor {
namespace {

// Reads through a stream of its own, so it sees just the bytes already handed to the file and none
// that the log still buffers.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The tag keeps tests of one process apart, and the process id keeps concurrent test processes
// from truncating each other's files.
std::string temp_path(const char* tag) {
  return ::testing::TempDir() + "velkor_events_" + tag + "_" + std::to_string(::getpid());
}

TEST(EventFloat, ExponentialForms) {
  struct Case {
    double v;
    int digits;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Besides plain values, the rows cover the sign of negative zero, three-digit exponents, the
  // smallest subnormal, and a carry that changes the exponent: 9.9999996 rounds to 10.000000 and
  // so prints as 1.000000e1.
  const Case cases[] = {
      {1.5e-3, 6, "1.500000e-3"},
      {2.0, 6, "2.000000e0"},
      {12345.678, 6, "1.234568e4"},
      {0.0, 6, "0.000000e0"},
      {-0.0, 6, "-0.000000e0"},
      {12.25, 6, "1.225000e1"},
      {12.5, 3, "1.250e1"},
      {0.0421, 3, "4.210e-2"},
      {-7.0e-120, 6, "-7.000000e-120"},
      {1e300, 6, "1.000000e300"},
      {5e-324, 6, "4.940656e-324"},
      // Correct rounding of the exact binary value: 1.0000015 is stored just below the tie.
      {1.0000015, 6, "1.000001e0"},
      {1.0000005, 6, "1.000001e0"},
      {0.125, 1, "1.2e-1"},  // exact tie, to even
      {9.9999996, 6, "1.000000e1"},
      {std::nan(""), 6, "NaN"},
      {-std::nan(""), 6, "NaN"},
      {inf, 6, "inf"},
      {-inf, 3, "-inf"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the function appends and keeps what the string already holds.
    std::string text = "x";
    append_event_float(text, c.v, c.digits);
    EXPECT_EQ(text, std::string("x") + c.text) << c.v;
  }
}

TEST(EventLines, GateAndTruncationEvents) {
  GateEvent g;
  g.qiskit_gate_idx = 5;
  g.map_terms = 1;
  g.outbox_terms = 1;
  EXPECT_EQ(format_gate_event(g),
            "{\"event\":\"gate\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":5,\"map_terms\":1,"
            "\"outbox_terms\":1,\"avg_ms_per_gate\":null}\n");
  // Positional initialisation, so it depends on the field order of GateEvent. The last field,
  // monomials, stays empty, and its key is then left out altogether, whereas an absent
  // qiskit_gate_idx is written as null.
  g = GateEvent{18446744073709551615ull, 3, std::nullopt, 7, 0, 0.25};
  EXPECT_EQ(format_gate_event(g),
            "{\"event\":\"gate\",\"gate_idx\":18446744073709551615,\"layer_idx\":3,\"qiskit_gate_idx\":null,"
            "\"map_terms\":7,\"outbox_terms\":0,\"avg_ms_per_gate\":2.500000e-1}\n");

  TruncationEvent t;
  t.gate_idx = 4;
  t.layer_idx = 2;
  t.qiskit_gate_idx = 9;
  t.trigger = "merge";
  t.terms_before = 10;
  t.terms_after = 6;
  t.discarded_coeff_l1 = 0.5;
  t.discarded_coeff_max = 0.25;
  t.weight_cutoff = 3;
  t.coeff_cutoff = 1e-3;
  t.elapsed_ms = 0.0421;
  EXPECT_EQ(
      format_truncation_event(t),
      "{\"event\":\"truncation\",\"gate_idx\":4,\"layer_idx\":2,\"qiskit_gate_idx\":9,\"trigger\":\"merge\","
      "\"terms_before\":10,\"terms_after\":6,\"terms_discarded\":4,\"discarded_coeff_l1\":5.000000e-1,"
      "\"discarded_coeff_max\":2.500000e-1,\"weight_cutoff\":3,\"coeff_cutoff\":1.000000e-3,"
      "\"elapsed_ms\":4.210e-2}\n");
  // An unset weight_cutoff prints null, but coeff_cutoff is a plain double and prints its zero.
  TruncationEvent n;
  n.trigger = "noise";
  EXPECT_EQ(format_truncation_event(n),
            "{\"event\":\"truncation\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":null,\"trigger\":"
            "\"noise\","
            "\"terms_before\":0,\"terms_after\":0,\"terms_discarded\":0,\"discarded_coeff_l1\":0.000000e0,"
            "\"discarded_coeff_max\":0.000000e0,\"weight_cutoff\":null,\"coeff_cutoff\":0.000000e0,"
            "\"elapsed_ms\":0.000e0}\n");
}

TEST(EventLog, BuffersUpToCapacityThenWritesOut) {
  std::string path = temp_path("buffer");
  { std::ofstream(path) << "old contents of an earlier run"; }
  auto log = EventLog::open(path);
  EXPECT_EQ(read_file(path), "");  // truncated on open
  std::string line(100, 'a');
  line.back() = '\n';
  // 8192 / 100 gives 81 lines, or 8100 bytes. The 92 bytes left cannot take another line, so write
  // number 82 forces the buffer out and then sits in it alone.
  size_t fitting = EventLog::kCapacity / line.size();
  for (size_t i = 0; i < fitting; ++i) ASSERT_TRUE(log->write(line));
  EXPECT_EQ(read_file(path), "");  // all still buffered
  ASSERT_TRUE(log->write(line));   // does not fit: the buffer goes out first
  EXPECT_EQ(read_file(path).size(), fitting * line.size());
  EXPECT_EQ(log->buffered(), line.size());

  // The 100 buffered bytes must go out ahead of this block to keep the file in order, which leaves
  // 82 * 100 + 8192 = 16392 bytes on disk.
  std::string big(EventLog::kCapacity, 'b');  // at least the capacity: straight to the file
  ASSERT_TRUE(log->write(big));
  EXPECT_EQ(log->buffered(), 0u);
  EXPECT_EQ(read_file(path).size(), (fitting + 1) * line.size() + big.size());

  ASSERT_TRUE(log->write("tail\n"));
  log.reset();  // release writes out what is buffered
  std::string all = read_file(path);
  EXPECT_EQ(all.substr(all.size() - 5), "tail\n");
  ::unlink(path.c_str());
}

TEST(EventLog, OpenFailureIsOSError) {
  try {
    EventLog::open("/nonexistent-dir-velkor/x/log.jsonl");
    FAIL() << "expected OSError";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  // The explicit length carries the string past the embedded NUL; built from the bare literal it
  // would end at "log" and name a valid file.
  EXPECT_THROW(EventLog::open(std::string("log\0.jsonl", 11)), OSError);
}

TEST(EventLog, GateEventsFollowLogEvery) {
  std::string path = temp_path("gates");
  auto log = EventLog::open(path);
  std::optional<std::chrono::steady_clock::time_point> last;
  uint64_t last_idx = 0;
  // Gates 0, 3 and 6 are due. The others return before the clock or last_idx is touched, so the
  // average at gate 3 is the time since gate 0 divided by 3.
  for (uint64_t g = 0; g < 7; ++g) {
    GateEvent e;
    e.gate_idx = g;
    log_gate_event(log.get(), 3, last, last_idx, e);
  }
  // Index 8 would be due with a cadence of 1, so the null log alone keeps last_idx at 6.
  log_gate_event(nullptr, 1, last, last_idx, GateEvent{8});  // no log: nothing changes
  EXPECT_EQ(last_idx, 6u);
  // Three short lines stay far below the buffer's capacity, so without this call the file would
  // still read as empty.
  log->write_out();
  std::string text = read_file(path);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"gate_idx\":0,"), std::string::npos);
  EXPECT_NE(lines[0].find("\"avg_ms_per_gate\":null}"), std::string::npos);
  EXPECT_NE(lines[1].find("\"gate_idx\":3,"), std::string::npos);
  // The unset qiskit_gate_idx also prints null, but a comma follows it; "null}" can match only the
  // closing average.
  EXPECT_EQ(lines[1].find("null}"), std::string::npos);
  EXPECT_NE(lines[2].find("\"gate_idx\":6,"), std::string::npos);
  log.reset();
  ::unlink(path.c_str());
}

}  // namespace
TEST(EventLines, SurrogateEvents) {
  GateEvent g;
  // All 128 bits set gives the largest count, whose 39 digits must be printed in full.
  g.monomials = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(
      format_gate_event(g),
      "{\"event\":\"gate\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":null,\"map_terms\":0,"
      "\"outbox_terms\":0,\"monomials\":340282366920938463463374607431768211455,\"avg_ms_per_gate\":null}\n");
  SurrogateFlushEvent f;
  f.trigger = "final";
  f.terms_before = 3;
  f.terms_after = 2;
  // Monomials grow from 1 to 5 here, so the discarded count saturates at 0 instead of wrapping
  // round, while terms drop from 3 to 2 and report 1.
  f.monomials_before = 1;
  f.monomials_after = 5;
  f.frequency = 2;
  f.coefficient = 1e-3;
  f.elapsed_ms = 25.0;
  EXPECT_EQ(format_surrogate_flush_event(f),
            "{\"event\":\"surrogate_flush\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":null,"
            "\"trigger\":\"final\",\"terms_before\":3,\"terms_after\":2,\"terms_discarded\":1,"
            "\"monomials_before\":1,\"monomials_after\":5,\"monomials_discarded\":0,\"frequency\":2,"
            "\"weight\":null,\"coefficient\":1.000e-3,\"elapsed_ms\":2.500e1}\n");
}

}  // namespace velkor
