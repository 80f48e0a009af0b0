#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/src/soa/dense_test_util.h"
#include "core/src/soa/kernel_test_util.h"
#include "core/src/soa/kernels.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

using testing::Mat;
constexpr double kPi = std::numbers::pi;

/// Up to four qubits (or eight modes) placed anywhere in rows of a wider store.
struct Layout {
  uint64_t n_sites;
  std::vector<uint64_t> bits;  // store bit of compressed bit j, ascending
};

std::vector<uint64_t> scatter(uint64_t compressed, const Layout& l, size_t w) {
  std::vector<uint64_t> row(w, 0);
  for (size_t j = 0; j < l.bits.size(); ++j)
    if ((compressed >> j) & 1) row[l.bits[j] / 64] |= uint64_t{1} << (l.bits[j] % 64);
  return row;
}

uint64_t gather(std::span<const uint64_t> row, const Layout& l) {
  uint64_t out = 0;
  std::vector<uint64_t> rest(row.begin(), row.end());
  for (size_t j = 0; j < l.bits.size(); ++j) {
    const uint64_t word = l.bits[j] / 64, bit = uint64_t{1} << (l.bits[j] % 64);
    if (rest[word] & bit) out |= uint64_t{1} << j;
    rest[word] &= ~bit;
  }
  for (uint64_t r : rest) EXPECT_EQ(r, 0u) << "a bit outside the layout";
  return out;
}

template <typename Coeff>
Mat pauli_store_matrix(const TermStore<PauliKind, Coeff>& s, const Layout& l) {
  const int n = static_cast<int>(l.bits.size());
  Mat m = Mat::Zero(uint64_t{1} << n, uint64_t{1} << n);
  for (uint64_t i = 0; i < s.len(); ++i)
    m += static_cast<double>(s.coeffs[i]) *
         testing::pauli_matrix(gather(s.x_row(i), l), gather(s.z_row(i), l), n);
  return m;
}

template <typename Coeff>
Mat majorana_store_matrix(const TermStore<MajoranaKind, Coeff>& s, const Layout& l) {
  const int sites = static_cast<int>(l.bits.size() / 2);
  Mat m = Mat::Zero(uint64_t{1} << sites, uint64_t{1} << sites);
  for (uint64_t i = 0; i < s.len(); ++i) {
    EXPECT_EQ(std::vector<uint64_t>(s.z_row(i).begin(), s.z_row(i).end()),
              testing::jw_parity_row(s.x_row(i), s.n_sites(), s.words_per_term()))
        << "row 1 is the parity row of row 0";
    m += static_cast<double>(s.coeffs[i]) * testing::majorana_matrix(gather(s.x_row(i), l), sites);
  }
  return m;
}

const std::vector<double>& test_angles() {
  // Angles within 1e-9 of a multiple of pi/2 drop a negligible part on purpose; they are left out here.
  static const std::vector<double> angles = {0.37, -1.9, kPi / 2, -kPi / 2, 3 * kPi / 2,
                                             kPi,  -kPi, 0.0,     2 * kPi,  2.5};
  return angles;
}

template <typename Coeff>
void pauli_rotation_matches_dense(double tolerance) {
  const std::vector<Layout> layouts = {
      {4, {0, 1, 2, 3}}, {100, {3, 63, 64, 99}}, {200, {5, 70, 130, 199}}, {300, {1, 64, 135, 290}}};
  std::mt19937_64 rng(11);
  for (const Layout& l : layouts) {
    for (int trial = 0; trial < 60; ++trial) {
      TermStore<PauliKind, Coeff> s(l.n_sites);
      const size_t w = s.words_per_term();
      const int terms = 1 + static_cast<int>(rng() % 10);
      for (int t = 0; t < terms; ++t) {
        const Coeff c = static_cast<Coeff>(std::uniform_real_distribution<double>(-1, 1)(rng));
        s.push_term(scatter(rng() % 16, l, w), scatter(rng() % 16, l, w), c);
      }
      uint64_t gxc = 0, gzc = 0;
      while ((gxc | gzc) == 0) {
        // Every fourth generator acts on one qubit, to reach the table path.
        const uint64_t support = trial % 4 == 0 ? uint64_t{1} << (rng() % 4) : rng() % 16;
        gxc = rng() & support;
        gzc = rng() & support;
      }
      const std::vector<uint64_t> gx = scatter(gxc, l, w), gz = scatter(gzc, l, w);
      const double angle = test_angles()[rng() % test_angles().size()];
      const Mat expected =
          testing::heisenberg_rotate(pauli_store_matrix(s, l), testing::pauli_matrix(gxc, gzc, 4), angle);
      const uint64_t before = s.len();
      const uint64_t added = apply_rotation<PauliKind>(s, gx, gz, angle, std::fabs(std::cos(angle)) < 1e-9);
      EXPECT_EQ(s.len(), before + added);
      ASSERT_LT(testing::max_abs(pauli_store_matrix(s, l) - expected), tolerance)
          << "sites " << l.n_sites << " trial " << trial << " angle " << angle;
    }
  }
}

TEST(RotationKernel, PauliMatchesDenseHeisenbergRotation) {
  pauli_rotation_matches_dense<double>(1e-12);
  pauli_rotation_matches_dense<float>(1e-5);
}

template <typename Coeff>
void majorana_rotation_matches_dense(double tolerance) {
  // Eight modes, packed (one word) and spread over four words; the Majorana algebra depends only on the
  // order of the modes, so the spread modes are compared in a packed dense representation.
  const std::vector<Layout> layouts = {{8, {0, 1, 2, 3, 4, 5, 6, 7}},
                                       {200, {1, 2, 63, 64, 130, 131, 190, 199}}};
  std::mt19937_64 rng(13);
  for (const Layout& l : layouts) {
    for (int trial = 0; trial < 80; ++trial) {
      TermStore<MajoranaKind, Coeff> s(l.n_sites);
      const size_t w = s.words_per_term();
      const int terms = 1 + static_cast<int>(rng() % 8);
      for (int t = 0; t < terms; ++t) {
        const std::vector<uint64_t> mask = scatter(rng() % 256, l, w);
        const Coeff c = static_cast<Coeff>(std::uniform_real_distribution<double>(-1, 1)(rng));
        s.push_term(mask, testing::jw_parity_row(mask, l.n_sites, w), c);
      }
      uint64_t gc = 0;
      while (gc == 0) gc = rng() % 256 & rng() % 256;
      const std::vector<uint64_t> gx = scatter(gc, l, w), gz = testing::jw_parity_row(gx, l.n_sites, w);
      const double angle = test_angles()[rng() % test_angles().size()];
      const Mat expected =
          testing::heisenberg_rotate(majorana_store_matrix(s, l), testing::majorana_matrix(gc, 4), angle);
      apply_rotation<MajoranaKind>(s, gx, gz, angle, std::fabs(std::cos(angle)) < 1e-9);
      ASSERT_LT(testing::max_abs(majorana_store_matrix(s, l) - expected), tolerance)
          << "sites " << l.n_sites << " trial " << trial << " angle " << angle;
    }
  }
}

TEST(RotationKernel, MajoranaMatchesDenseHeisenbergRotation) {
  majorana_rotation_matches_dense<double>(1e-12);
  majorana_rotation_matches_dense<float>(1e-5);
}

/// The rotation as the definition states it, row by row on full rows: anticommuting rows are scaled
/// by cos a and their products appended in row order, or replaced when the cosine is negligible.
template <typename Kind, typename Coeff>
TermStore<Kind, Coeff> reference_rotation(const TermStore<Kind, Coeff>& in, const std::vector<uint64_t>& gx,
                                          const std::vector<uint64_t>& gz, double angle, bool cz) {
  TermStore<Kind, Coeff> out = in.clone();
  out.set_map_len(in.map_len());
  const double s = std::sin(angle), c = std::cos(angle);
  if (in.len() == 0 || (std::fabs(s) < 1e-9 && std::fabs(c - 1) < 1e-9)) return out;
  const Coeff s32 = static_cast<Coeff>(s), c32 = static_cast<Coeff>(c);
  const size_t w = in.words_per_term();
  std::vector<uint64_t> nx(w), nz(w);
  bool rewritten = false;
  std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> products;
  std::vector<Coeff> product_coeffs;
  for (uint64_t i = 0; i < in.len(); ++i) {
    if (Kind::commutes(in.x_row(i), in.z_row(i), gx, gz)) continue;
    const Coeff old = in.coeffs[i];
    if (std::fabs(s) < 1e-9) {
      out.coeffs[i] = c32 * old;
      continue;
    }
    const Phase ph = Kind::product(in.x_row(i), in.z_row(i), gx, gz, nx, nz);
    const Coeff sine_part = static_cast<Coeff>(-ph.im) * (s32 * old);
    if (cz) {
      std::copy(nx.begin(), nx.end(), out.x_row(i).begin());
      std::copy(nz.begin(), nz.end(), out.z_row(i).begin());
      out.coeffs[i] = sine_part;
      rewritten = true;
    } else {
      out.coeffs[i] = c32 * old;
      products.emplace_back(nx, nz);
      product_coeffs.push_back(sine_part);
    }
  }
  for (size_t k = 0; k < products.size(); ++k)
    out.push_term(products[k].first, products[k].second, product_coeffs[k]);
  if (rewritten) out.set_map_len(0);
  return out;
}

struct GeneratorCase {
  const char* name;
  uint64_t n_sites;
  bool majorana;
  // 0: one qubit; 1: two qubits in one word; 2: bits in several words; 3: two qubits, X parts only
  // (the test reads the rows' z words alone); 4: two qubits, Z parts only (x words alone)
  int generator;
};

/// A store of `rows` random rows laid out in runs: random rows, then rows that all commute with the
/// generator, then rows that all anticommute, then random rows again, so that some blocks of the
/// appending pass have no product to write and others a product for every row.
template <typename Kind, typename Coeff>
TermStore<Kind, Coeff> rows_in_runs(const GeneratorCase& gc, uint64_t rows, const std::vector<uint64_t>& gx,
                                    const std::vector<uint64_t>& gz, std::mt19937_64& rng) {
  TermStore<Kind, Coeff> s(gc.n_sites);
  const size_t w = s.words_per_term();
  auto push_one = [&](int want) {  // −1: any row; 0: a commuting row; 1: an anticommuting one
    for (;;) {
      std::vector<uint64_t> x = testing::random_row(rng, w, gc.n_sites, 6), z;
      z = gc.majorana ? testing::jw_parity_row(x, gc.n_sites, w) : testing::random_row(rng, w, gc.n_sites, 6);
      if (want >= 0 && Kind::commutes(x, z, gx, gz) == (want == 1)) continue;
      s.push_term(x, z, static_cast<Coeff>(std::uniform_real_distribution<double>(-2, 2)(rng)));
      return;
    }
  };
  const uint64_t run = rows / 4;
  for (uint64_t i = 0; i < rows; ++i) push_one(i < run || i >= 3 * run ? -1 : i < 2 * run ? 0 : 1);
  return s;
}

template <typename Kind, typename Coeff>
void rotation_equals_reference(const GeneratorCase& gc) {
  std::mt19937_64 rng(17);
  const size_t w = TermStore<Kind, Coeff>(gc.n_sites).words_per_term();
  std::vector<uint64_t> gx(w, 0), gz(w, 0);
  if (gc.generator == 0) {
    gz[w - 1] = uint64_t{1} << 5;
  } else if (gc.generator == 1) {
    gx[0] = 0b1001;
    gz[0] = 0b0011;
  } else if (gc.generator == 3) {
    gx[w - 1] = 0b1001;
  } else if (gc.generator == 4) {
    gz[0] = uint64_t{1} << 63 | 0b10;
  } else {
    gx[0] = 0b110;
    gx[w - 1] |= uint64_t{1} << 40;
    gz[w - 1] = uint64_t{1} << 41;
  }
  if (gc.majorana) gz = testing::jw_parity_row(gx, gc.n_sites, w);
  // 9000 rows are one pass on the calling thread (below the split threshold) in several blocks.
  struct Size {
    uint64_t rows;
    bool split;
  };
  for (const Size size : {Size{511, true}, Size{512, true}, Size{3001, true}, Size{9000, false}}) {
    EngineTuning unsplit = current_tuning();
    unsplit.pass_bytes = uint64_t{1} << 40;
    std::optional<UseTuning> whole;
    if (!size.split) whole.emplace(unsplit);
    TermStore<Kind, Coeff> base = rows_in_runs<Kind, Coeff>(gc, size.rows, gx, gz, rng);
    base.set_map_len(size.rows / 2);
    for (double angle : {0.81, kPi, kPi / 2, std::nan("")}) {
      const bool cz = std::fabs(std::cos(angle)) < 1e-9;
      const TermStore<Kind, Coeff> want = reference_rotation<Kind>(base, gx, gz, angle, cz);
      const uint64_t products = want.len() - base.len();
      // Spare capacity for none, half or all of the appended rows: the products that do not fit are
      // written after the columns grow.
      for (const uint64_t room : {uint64_t{0}, products / 2, products}) {
        if (room && !products) continue;
        for (const PoolRef& pool : testing::test_pools()) {
          TermStore<Kind, Coeff> s = base.clone();
          s.set_map_len(base.map_len());
          s.x.resize((s.len() + room) * w);
          s.z.resize((s.len() + room) * w);
          s.coeffs.resize(s.len() + room);
          const uint64_t added = pool->run([&] { return apply_rotation<Kind>(s, gx, gz, angle, cz); });
          SCOPED_TRACE(::testing::Message() << gc.name << " rows " << size.rows << " angle " << angle
                                            << " room " << room << " threads " << pool->n_threads());
          EXPECT_EQ(added, products);
          testing::expect_same_store(s, want);
        }
      }
    }
  }
}

TEST(RotationKernel, EqualsRowByRowReferenceForEveryPoolAndSize) {
  const std::vector<GeneratorCase> cases = {
      {"pauli W1 one qubit", 64, false, 0},   {"pauli W1 two qubits", 64, false, 1},
      {"pauli W2 one qubit", 128, false, 0},  {"pauli W2 two words", 128, false, 2},
      {"pauli W4 two qubits", 256, false, 1}, {"pauli W8 two words", 300, false, 2},
      {"pauli W1 X parts", 64, false, 3},     {"pauli W2 X parts", 128, false, 3},
      {"pauli W1 Z parts", 64, false, 4},     {"pauli W2 Z parts", 128, false, 4},
      {"majorana W1", 64, true, 1},           {"majorana W2 two words", 128, true, 2},
      {"majorana W8", 400, true, 2},
  };
  for (const GeneratorCase& gc : cases) {
    if (gc.majorana) {
      rotation_equals_reference<MajoranaKind, double>(gc);
      rotation_equals_reference<MajoranaKind, float>(gc);
    } else {
      rotation_equals_reference<PauliKind, double>(gc);
      rotation_equals_reference<PauliKind, float>(gc);
    }
  }
}

TEST(RotationKernel, AppendBlocksLandAfterTheBlocksBeforeThemWhateverTheTiming) {
  // Counts with empty blocks among them. Each written block must be written once, at the count of the
  // blocks before it, and none past the room. In the stalled case (pools of several threads) the first
  // listing of block 2 (its own worker's, as if descheduled) returns only once block 40 has been
  // listed: the blocks between are claimed before its count is known and must neither wait for it nor
  // be left unwritten, so a waiting worker lists block 2 itself and publishes its count.
  struct Case {
    bool stall;
    uint64_t room_halves;  // room: this many halves of the total
  };
  for (const PoolRef& pool : testing::test_pools()) {
    for (const Case c : {Case{false, 1}, Case{true, 2}}) {
      const kernel_detail::AppendBlocks blocks =
          pool->run([] { return kernel_detail::AppendBlocks(10000000, 24); });
      const uint64_t m = blocks.count();
      ASSERT_GT(m, 100u);
      std::vector<uint64_t> counts(m), starts(m, ~uint64_t{0});
      uint64_t total = 0;
      for (uint64_t k = 0; k < m; ++k) total += counts[k] = (k * 7) % 5;
      std::vector<std::atomic<int>> writes(m);
      std::atomic<bool> listed_40{false};
      std::atomic<int> listings_of_2{0};
      const bool stall = c.stall && pool->n_threads() > 1;
      const uint64_t room = total * c.room_halves / 2;
      auto list = [&](uint64_t k, uint16_t*) {
        if (k == 2 && listings_of_2.fetch_add(1) == 0 && stall) {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!listed_40.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        }
        if (k == 40) listed_40.store(true);
        return counts[k];
      };
      auto write = [&](uint64_t k, uint64_t start, const uint16_t*, uint64_t count) {
        EXPECT_EQ(count, counts[k]);
        starts[k] = start;
        writes[k].fetch_add(1);
      };
      const kernel_detail::BlockScan scan =
          pool->run([&] { return kernel_detail::scan_blocks_in_order(blocks, room, list, write); });
      uint64_t end = 0;
      for (uint64_t k = 0; k < m; ++k) {
        SCOPED_TRACE(::testing::Message()
                     << "threads " << pool->n_threads() << " stall " << c.stall << " block " << k);
        EXPECT_EQ(scan.start(k), end);
        end += counts[k];
        EXPECT_EQ(scan.ends[k], end);
        EXPECT_EQ(writes[k].load(), scan.written[k] ? 1 : 0);
        // Every block is written in the pass unless its rows would pass the room.
        EXPECT_EQ(scan.written[k] != 0, end <= room);
        if (scan.written[k]) {
          EXPECT_EQ(starts[k], scan.start(k));
        }
      }
      if (stall) {
        EXPECT_GE(listings_of_2.load(), 2) << "threads " << pool->n_threads();
      }
    }
  }
}

/// A run of in-place rotations (negligible cosines, generators of one and several words, some rows
/// commuting with all of them) over stores of one and of many row blocks: the row-by-row reference
/// applied gate after gate, and map_len 0 once a row was replaced.
template <typename Kind, typename Coeff>
void in_place_run_equals_reference(uint64_t n_sites, bool majorana) {
  std::mt19937_64 rng(29);
  TermStore<Kind, Coeff> probe(n_sites);
  const size_t w = probe.words_per_term();
  std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> generators;
  for (uint64_t g = 0; g < 7; ++g) {
    std::vector<uint64_t> gx(w, 0), gz(w, 0);
    // Sites shared between gates, with X parts on some: the gates do not all commute.
    const uint64_t a = (5 * g) % 13, b = (a + 1 + 61 * (g % 3)) % n_sites;
    gz[a / 64] |= uint64_t{1} << (a % 64);
    gz[b / 64] |= uint64_t{1} << (b % 64);
    if (g % 2 == 1) gx[a / 64] |= uint64_t{1} << (a % 64);
    // Some gates with X parts only (Z only for the even others, X and Z on the odd ones).
    if (g % 3 == 2) std::swap(gx, gz);
    if (majorana) {
      gx = gz;
      gz = testing::jw_parity_row(gx, n_sites, w);
    }
    generators.emplace_back(gx, gz);
  }
  for (uint64_t rows : {300u, 20000u}) {
    TermStore<Kind, Coeff> base(n_sites);
    for (uint64_t i = 0; i < rows; ++i) {
      std::vector<uint64_t> x = testing::random_row(rng, w, n_sites, 6), z;
      z = majorana ? testing::jw_parity_row(x, n_sites, w) : testing::random_row(rng, w, n_sites, 6);
      base.push_term(x, z, static_cast<Coeff>(std::uniform_real_distribution<double>(-2, 2)(rng)));
    }
    base.set_map_len(rows);
    std::vector<PlanGate> run;
    TermStore<Kind, Coeff> want = base.clone();
    want.set_map_len(base.map_len());
    for (size_t g = 0; g < generators.size(); ++g) {
      const double angle = g % 2 ? kPi / 2 : -kPi / 2;
      run.push_back(PlanGate{generators[g].first, generators[g].second, angle});
      ASSERT_TRUE(replaces_in_place<Kind>(generators[g].first, generators[g].second, n_sites, true));
      want = reference_rotation<Kind>(want, generators[g].first, generators[g].second, angle, true);
    }
    ASSERT_EQ(want.map_len(), 0u);
    for (const PoolRef& pool : testing::test_pools()) {
      SCOPED_TRACE(::testing::Message()
                   << "sites " << n_sites << " rows " << rows << " threads " << pool->n_threads());
      TermStore<Kind, Coeff> s = base.clone();
      s.set_map_len(base.map_len());
      pool->run([&] { apply_in_place_rotations<Kind>(s, run); });
      testing::expect_same_store(s, want);
    }
  }
}

TEST(RotationKernel, InPlaceRunEqualsGateByGateReference) {
  in_place_run_equals_reference<PauliKind, double>(64, false);
  in_place_run_equals_reference<PauliKind, float>(64, false);
  in_place_run_equals_reference<PauliKind, double>(200, false);
  in_place_run_equals_reference<MajoranaKind, double>(128, true);
}

TEST(RotationKernel, InPlaceRunTakesOnlyGatesWithoutAppendsOrTables) {
  const std::vector<uint64_t> one_x = {1}, none = {0}, two_z = {0b11};
  EXPECT_FALSE(replaces_in_place<PauliKind>(two_z, two_z, 64, false));  // appends products
  EXPECT_FALSE(replaces_in_place<PauliKind>(one_x, none, 64, true));    // one site: a table
  EXPECT_TRUE(replaces_in_place<PauliKind>(none, two_z, 64, true));
}

TEST(RotationKernel, OutcomesLeaveLenAndMapLenAsStated) {
  // Store of one-qubit terms on qubit 0: I, X, Z, Y, all merged (map_len = len).
  struct Case {
    const char* name;
    uint64_t gx, gz;
    double angle;
    uint64_t added, map_len;
  };
  const std::vector<Case> cases = {
      {"no rotation", 0, 1, 0.0, 0, 4},
      {"full turn", 0, 1, 2 * kPi, 0, 4},
      {"sine negligible", 0, 1, kPi, 0, 4},
      {"one-qubit table", 0, 1, kPi / 2, 0, 0},
      {"two qubits in place", 0b11, 0, kPi / 2, 0, 0},
      {"nothing anticommutes in place", 0b110, 0, kPi / 2, 0, 4},
      {"append", 0, 1, 0.5, 2, 4},
      {"nothing anticommutes", 0b10, 0b10, 0.5, 0, 4},
  };
  for (const Case& c : cases) {
    TermStore<PauliKind, double> s(2);
    for (uint64_t p = 0; p < 4; ++p)
      s.push_term(std::vector<uint64_t>{p & 1}, std::vector<uint64_t>{p >> 1}, 1.0);
    s.set_map_len(4);
    std::vector<uint64_t> gx = {c.gx}, gz = {c.gz};
    EXPECT_EQ(apply_rotation<PauliKind>(s, gx, gz, c.angle, std::fabs(std::cos(c.angle)) < 1e-9), c.added)
        << c.name;
    EXPECT_EQ(s.len(), 4 + c.added) << c.name;
    EXPECT_EQ(s.map_len(), c.map_len) << c.name;
  }
}

TEST(RotationKernel, SmallCasesOfTheDefinition) {
  // Z on qubit 0, term X with coefficient 1, generic angle: X with cos a, then Y with −sin a.
  TermStore<PauliKind, double> s(1);
  s.push_term(std::vector<uint64_t>{1}, std::vector<uint64_t>{0}, 1.0);
  std::vector<uint64_t> gx = {0}, gz = {1};
  EXPECT_EQ(apply_rotation<PauliKind>(s, gx, gz, 0.3, false), 1u);
  EXPECT_EQ(s.coeffs[0], std::cos(0.3));
  EXPECT_EQ(s.x[1], 1u);
  EXPECT_EQ(s.z[1], 1u);
  EXPECT_EQ(s.coeffs[1], -std::sin(0.3));

  // Majorana γ(0) under generator {1}: mask {0} with cos a, new mask {0, 1} with −sin a (k = 1).
  TermStore<MajoranaKind, double> m(2);
  m.push_term(std::vector<uint64_t>{0b01}, std::vector<uint64_t>{0b1}, 1.0);
  std::vector<uint64_t> bx = {0b10}, bz = {0b1};
  EXPECT_EQ(apply_rotation<MajoranaKind>(m, bx, bz, 0.3, false), 1u);
  EXPECT_EQ(m.x[1], 0b11u);
  EXPECT_EQ(m.z[1], 0u);
  EXPECT_EQ(m.coeffs[1], -std::sin(0.3));

  // f32: the new coefficient is −im(k) times the f32 product of sin a rounded to f32 and the old value.
  TermStore<PauliKind, float> f(1);
  const float old = 0.7f;
  f.push_term(std::vector<uint64_t>{1}, std::vector<uint64_t>{0}, old);
  apply_rotation<PauliKind>(f, gx, gz, 0.3, false);
  EXPECT_EQ(f.coeffs[1], -(static_cast<float>(std::sin(0.3)) * old));
  EXPECT_EQ(f.coeffs[0], static_cast<float>(std::cos(0.3)) * old);
}

TEST(RotationKernel, RefusesGeneratorRowsOfTheWrongWidth) {
  TermStore<PauliKind, double> s(100);
  s.push_term(std::vector<uint64_t>{1, 0}, std::vector<uint64_t>{0, 0}, 1.0);
  std::vector<uint64_t> one = {1};
  EXPECT_THROW(apply_rotation<PauliKind>(s, one, one, 0.3, false), InternalFault);
  TermStore<PauliKind, double> empty(100);
  EXPECT_EQ(apply_rotation<PauliKind>(empty, one, one, 0.3, false), 0u);
}

}  // namespace
}  // namespace velkor
