#include "identification/profile_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "identification/profile_blocks.h"
#include "platform/error.h"

namespace kavrin {
namespace {

using test::MakeProfile;
using Profile = std::vector<int64_t>;

TProfileMoments MomentsOf(const Profile& p) {
    GlobalBlock b = MakeProfile(p);
    TProfileMoments m;
    ProfileMoments(b.get(), m);
    EXPECT_EQ(GlobalLockCount(b.get()), 0);
    return m;
}

TEST(ProfileMoments, WorkedExamples) {
    struct Case {
        Profile p;
        long double variance, moment3, moment4;
    };
    const Case cases[] = {
        {{3, 0, 1}, 0.75L, 0.75L, 1.3125L},
        {{1, 0, 3}, 0.75L, -0.75L, 1.3125L},
        {{0, 2, 0, 2}, 1.0L, 0.0L, 1.0L},
        {{0, 0, 7, 0}, 0.0L, 0.0L, 0.0L},  // all ink at one position
        {{0, 1}, 0.0L, 0.0L, 0.0L},        // a single black pixel: no division by N - 1
    };
    for (const Case& c : cases) {
        const TProfileMoments m = MomentsOf(c.p);
        EXPECT_EQ(m.Variance, c.variance) << c.p.size();
        EXPECT_EQ(m.Moment3, c.moment3) << c.p.size();
        EXPECT_EQ(m.Moment4, c.moment4) << c.p.size();
    }
}

TEST(ProfileMoments, NoInkGivesNaN) {
    for (const Profile& p : {Profile{}, Profile{0, 0, 0}}) {
        const TProfileMoments m = MomentsOf(p);
        EXPECT_TRUE(std::isnan(m.Variance) && std::isnan(m.Moment3) && std::isnan(m.Moment4));
    }
}

TEST(ProfileMoments, TotalBeyond32BitsRaisesAndUnlocks) {
    GlobalBlock b = MakeProfile({2147483647, 1});
    TProfileMoments m;
    try {
        ProfileMoments(b.get(), m);
        FAIL();
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "Integer overflow");
    }
    EXPECT_EQ(GlobalLockCount(b.get()), 0);
    EXPECT_NO_THROW(MomentsOf({2147483647, 0}));
}

// The total weight takes each entry's low 32 bits; the position sums and
// the weights of the central moments take the whole entry.
TEST(ProfileMoments, TotalTakesTheLow32BitsOfEachEntry) {
    struct Case {
        Profile p;
        long double variance, moment3, moment4;
    };
    const int64_t k2p32 = int64_t{1} << 32;
    const Case cases[] = {
        // N = 3 + 0 + 1 = 4, mean 0.5; 0.0625 x (2^32 + 3) + 1.5^4 = 268435461.25.
        {{k2p32 + 3, 0, 1}, 0.75L, -134217727.25L, 67108865.3125L},
        // The first entry counts -1: N = 1, mean 2.
        {{k2p32 - 1, 2}, 0.0L, -34359738362.0L, 68719476722.0L},
    };
    for (const Case& c : cases) {
        const TProfileMoments m = MomentsOf(c.p);
        EXPECT_EQ(m.Variance, c.variance) << c.p[0];
        EXPECT_EQ(m.Moment3, c.moment3) << c.p[0];
        EXPECT_EQ(m.Moment4, c.moment4) << c.p[0];
    }
    // Low halves that add up beyond 32 bits still raise.
    GlobalBlock b = MakeProfile({k2p32 + 2147483647, 1});
    TProfileMoments m;
    EXPECT_THROW(ProfileMoments(b.get(), m), EKavrin);
}

// ---------------------------------------------------------------------------
// A plain transcription of the matching: every scale, every shift, every
// entry, in scan order, with the wrapping 32-bit squares. The library's
// sweep must agree with it bit for bit.

struct Outputs {
    int32_t xShift = 0, yShift = 0, xScale = 0, yScale = 0;
    bool operator==(const Outputs&) const = default;
};

std::vector<int64_t> PlainResample(const Profile& c, int32_t length) {
    std::vector<int64_t> r(static_cast<size_t>(length));
    const double q = static_cast<double>(c.size()) / length;
    for (int32_t k = 0; k < length; ++k) r[k] = c[static_cast<size_t>(std::nearbyint(k * q))];
    return r;
}

void PlainAxis(const Profile& ref, const Profile& cand, int32_t S, int32_t D, int32_t& shift, int32_t& scale,
               double& best) {
    const int32_t n = static_cast<int32_t>(ref.size()), m = static_cast<int32_t>(cand.size());
    const int32_t shorter = std::min(n, m);
    if (S < 0) S = shorter / 10;
    if (D < 0) D = shorter / 20;
    const int32_t step = std::max<int32_t>(1, static_cast<int32_t>(std::nearbyint(shorter / 400.0)));
    best = 2147483647.0;
    for (int32_t d = -D; d <= D;) {
        const int32_t L = m + d;
        const auto r = PlainResample(cand, L);
        for (int32_t t = -S; t <= S; ++t) {
            int64_t ssd = 0;
            for (int32_t i = 0; i < n; ++i) {
                const uint64_t diff = (i + t >= 0 && i + t < L) ? uint64_t(ref[i]) - uint64_t(r[i + t]) : uint64_t(ref[i]);
                const uint32_t lo = static_cast<uint32_t>(diff);
                ssd += static_cast<int32_t>(lo * lo);
            }
            const uint32_t nn = static_cast<uint32_t>(std::min(n, L));
            const double score = static_cast<double>(ssd) / static_cast<int32_t>(nn * nn);
            if (score < best) {
                best = score;
                shift = t;
                scale = d;
            }
        }
        d = (d < 0 && d + step > 0) ? 0 : d + step;
    }
}

void PlainUnmatched(const Profile& ref, const std::vector<int64_t>& r, int32_t t, int64_t& uRef, int64_t& uCand) {
    const int64_t n = static_cast<int64_t>(ref.size()), L = static_cast<int64_t>(r.size());
    auto add = [](const std::vector<int64_t>& v, int64_t lo, int64_t hi, int64_t& sum) {
        for (int64_t i = std::max<int64_t>(lo, 0); i <= hi && i < static_cast<int64_t>(v.size()); ++i) sum += v[i];
    };
    if (t > 0) {
        add(ref, 0, t - 1, uRef);
        add(ref, t + L + 1, n - 1, uRef);
        add(r, n + 1, L - 1, uCand);
    } else if (t < 0) {
        add(r, 0, -t - 1, uCand);
        add(r, -t + n + 1, L - 1, uCand);
        add(ref, L + 1, n - 1, uRef);
    }
}

double PlainMatch(const Profile& rr, const Profile& rc, const Profile& cr, const Profile& cc, Outputs& o,
                  int32_t sx, int32_t sy, int32_t dx, int32_t dy) {
    double bx = 0, by = 0;
    PlainAxis(rc, cc, sx, dx, o.xShift, o.xScale, bx);
    PlainAxis(rr, cr, sy, dy, o.yShift, o.yScale, by);
    const double base = (bx + by) / 2;
    int64_t uRef = 0, uCand = 0;
    const auto rx = PlainResample(cc, static_cast<int32_t>(cc.size()) + o.xScale);
    int64_t g = 0, t = 0;
    for (int64_t v : rx) g += v;
    for (int64_t v : rc) t += v;
    PlainUnmatched(rc, rx, o.xShift, uRef, uCand);
    PlainUnmatched(rr, PlainResample(cr, static_cast<int32_t>(cr.size()) + o.yScale), o.yShift, uRef, uCand);
    return (static_cast<double>(uCand * 100) / g + base) + static_cast<double>(uRef * 100) / t;
}

struct Match {
    double score;
    Outputs out;
};

Match RunMatch(const Profile& rr, const Profile& rc, const Profile& cr, const Profile& cc, int32_t sx = -1,
          int32_t sy = -1, int32_t dx = -1, int32_t dy = -1,
          double cutoff = std::numeric_limits<double>::infinity()) {
    GlobalBlock a = MakeProfile(rr), b = MakeProfile(rc), c = MakeProfile(cr), d = MakeProfile(cc);
    Match m{};
    m.out = Outputs{7, 7, 7, 7};
    m.score = std::isinf(cutoff)
                  ? MatchProfiles(a.get(), b.get(), c.get(), d.get(), m.out.xShift, m.out.yShift, m.out.xScale,
                                  m.out.yScale, sx, sy, dx, dy)
                  : MatchProfiles(a.get(), b.get(), c.get(), d.get(), m.out.xShift, m.out.yShift, m.out.xScale,
                                  m.out.yScale, sx, sy, dx, dy, cutoff);
    for (HGLOBAL h : {a.get(), b.get(), c.get(), d.get()}) EXPECT_EQ(GlobalLockCount(h), 0);
    return m;
}

Profile Distinct(size_t n, int64_t seed) {
    Profile p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<int64_t>((i * 7919 + seed * 104729) % 997) + 1 + int64_t(i) * 50;
    return p;
}

TEST(MatchProfiles, IdenticalProfilesScoreZero) {
    const Profile rows = Distinct(120, 1), cols = Distinct(90, 2);
    const Match m = RunMatch(rows, cols, rows, cols);
    EXPECT_EQ(m.score, 0.0);
    EXPECT_EQ(m.out, Outputs{});
}

// The sums run on the kernels chosen for this processor and on the portable
// ones alike.
class MatchKernels : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { UsePortableMatchKernels(GetParam()); }
    void TearDown() override { UsePortableMatchKernels(false); }
};
INSTANTIATE_TEST_SUITE_P(ChosenAndPortable, MatchKernels, ::testing::Bool());

TEST_P(MatchKernels, AllZeroProfilesReportTheFirstPairScannedAndNaN) {
    const Profile z(100, 0);
    const Match m = RunMatch(z, z, z, z);
    EXPECT_TRUE(std::isnan(m.score));
    EXPECT_EQ(m.out, (Outputs{-10, -10, -5, -5}));
}

TEST(MatchProfiles, ShrinkingScannedBeforeScaleZeroWinsTies) {
    Profile ref(40, 0), cand(40, 0);
    for (int v = 1; v <= 10; ++v) {
        ref[9 + v] = v;
        cand[6 + v] = v;
    }
    const Profile rows = Distinct(40, 3);
    const Match m = RunMatch(rows, ref, rows, cand);
    EXPECT_EQ(m.out, (Outputs{-3, 0, -1, 0}));
}

TEST(MatchProfiles, LimitsZeroCompareEntryForEntry) {
    const Match m = RunMatch({1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 4}, 0, 0, 0, 0);
    EXPECT_EQ(m.out, Outputs{});
    EXPECT_EQ(m.score, (1.0 / 9 + 0.0) / 2);
}

// The ink that the winning shift leaves unmatched is counted by the
// system's own ranges: for a positive shift the reference's first t
// entries.
TEST(MatchProfiles, UnmatchedInkOfAPositiveShift) {
    const Match m = RunMatch({1, 2, 3}, {9, 1, 2, 3, 0, 0}, {1, 2, 3}, {0, 0, 9, 1, 2, 3}, 2, 2, 0, 0);
    EXPECT_EQ(m.out, (Outputs{2, 0, 0, 0}));
    EXPECT_EQ(m.score, 0.0 + 1000.0 / 15);
}

// The squares wrap in 32 bits: a difference of 65536 squares to 0, one of
// 46341 to a negative number.
TEST(MatchProfiles, SquaresWrapIn32Bits) {
    EXPECT_EQ(RunMatch({1}, {1}, {1}, {65537}, 0, 0, 0, 0).score, 0.0);
    const double wrapped = static_cast<int32_t>(uint32_t{46341} * uint32_t{46341});
    EXPECT_LT(wrapped, 0.0);
    EXPECT_EQ(RunMatch({1}, {46342}, {1}, {1}, 0, 0, 0, 0).score, wrapped / 2);
}

Profile Random(std::mt19937& rng, size_t n, int64_t maxValue, double inkShare) {
    std::uniform_int_distribution<int64_t> v(0, maxValue);
    std::bernoulli_distribution ink(inkShare);
    Profile p(n);
    for (auto& e : p) e = ink(rng) ? v(rng) : 0;
    return p;
}

// A reference profile with bands of ink, and a candidate made from it by a
// shift and a stretch plus noise: the kind of pair whose winner lies inside
// the range, where the early exits matter most.
void ShiftedPair(std::mt19937& rng, size_t n, int64_t maxValue, Profile& ref, Profile& cand) {
    ref = Random(rng, n, maxValue, 0.4);
    std::uniform_int_distribution<int> shift(-static_cast<int>(n) / 12, static_cast<int>(n) / 12);
    std::uniform_int_distribution<int> stretch(-static_cast<int>(n) / 25, static_cast<int>(n) / 25);
    const int s = shift(rng), m = static_cast<int>(n) + stretch(rng);
    cand.assign(static_cast<size_t>(m), 0);
    for (int k = 0; k < m; ++k) {
        const int j = static_cast<int>(std::lround(k * double(n) / m)) - s;
        if (j >= 0 && j < static_cast<int>(n)) cand[k] = ref[j];
    }
    std::uniform_int_distribution<int64_t> noise(0, maxValue / 20 + 1);
    for (auto& e : cand) e += noise(rng);
}

TEST_P(MatchKernels, AgreesWithThePlainSweepBitForBit) {
    std::mt19937 rng(20240611);
    struct Shape {
        size_t rows, cols;
        int64_t maxValue;
    };
    // Reduced pages, full-resolution pages, tiny profiles, entries beyond the
    // 16-bit sweep, and lengths whose step exceeds 1.
    // Entries of 0 to 2 make many sums equal, so ties and sums that stop
    // exactly at the losing point are common.
    const Shape shapes[] = {{412, 318, 318}, {52, 40, 40}, {7, 3, 5},    {1, 1, 9},    {1300, 1000, 3000},
                            {120, 100, 70000}, {850, 610, 500}, {60, 45, 1}, {90, 70, 2}, {33, 17, 32767}};
    int pruned = 0;
    for (const Shape& s : shapes) {
        for (int round = 0; round < 3; ++round) {
            Profile rr, cr, rc, cc;
            ShiftedPair(rng, s.rows, s.maxValue, rr, cr);
            ShiftedPair(rng, s.cols, s.maxValue, rc, cc);
            if (round == 2) std::swap(cr, rr);  // candidate longer than the reference
            Outputs want;
            const int32_t limits[][4] = {{-1, -1, -1, -1}, {-1, -1, 0, 0}, {0, 0, -1, -1}, {1, 2, 0, 1}};
            for (const auto& l : limits) {
                if (l[0] > 0 && (std::min(rc.size(), cc.size()) < 3 || std::min(rr.size(), cr.size()) < 4)) continue;
                const double expected = PlainMatch(rr, rc, cr, cc, want, l[0], l[1], l[2], l[3]);
                const Match got = RunMatch(rr, rc, cr, cc, l[0], l[1], l[2], l[3]);
                EXPECT_EQ(got.out, want) << s.rows << "x" << s.cols;
                if (std::isnan(expected)) {
                    EXPECT_TRUE(std::isnan(got.score));
                } else {
                    EXPECT_EQ(got.score, expected) << s.rows << "x" << s.cols;
                }
                // With a cutoff: either the exact score with its outputs, or
                // +infinity for a score that could not have been below it.
                for (double cutoff : {expected * 0.5, expected, expected * 1.0001 + 1e-9, 1e300}) {
                    if (std::isnan(cutoff)) continue;
                    const Match cut = RunMatch(rr, rc, cr, cc, l[0], l[1], l[2], l[3], cutoff);
                    if (std::isinf(cut.score) && (std::isnan(expected) || expected >= cutoff)) {
                        pruned += !std::isinf(expected);
                        continue;
                    }
                    if (std::isnan(expected)) {
                        EXPECT_TRUE(std::isnan(cut.score));
                    } else {
                        EXPECT_EQ(cut.score, expected);
                    }
                    EXPECT_EQ(cut.out, want);
                }
            }
        }
    }
    EXPECT_GT(pruned, 0);
}

// Letter paper at 300 dpi reduced 8 to 1 is 318 x 412 entries: the default
// ranges reach shifts of 31 columns and 41 rows, and no further.
TEST(MatchProfiles, DefaultShiftRangeOfAReducedLetterPage) {
    std::mt19937 rng(7);
    auto shifted = [](const Profile& p, int t) {
        Profile q(p.size(), 0);
        for (size_t i = 0; i < p.size(); ++i)
            if (i + t < p.size()) q[i + t] = p[i];
        return q;
    };
    Profile cols = Random(rng, 318, 300, 1.0), rows = Random(rng, 412, 300, 1.0);
    for (size_t i = 0; i < 50; ++i) cols[317 - i] = rows[411 - i] = 0;  // room to move
    const Match in = RunMatch(rows, cols, shifted(rows, 41), shifted(cols, 31));
    EXPECT_EQ(in.out, (Outputs{31, 41, 0, 0}));
    const Match out = RunMatch(rows, cols, shifted(rows, 42), shifted(cols, 32));
    EXPECT_GT(out.score, 0.0);
    EXPECT_NE(out.out.xShift, 32);
    EXPECT_NE(out.out.yShift, 42);
}

// From a shorter length of 600 the step is 2: with a limit of 15 the scales
// are -15, -13, ..., -1, 0, 2, ..., 14, so -15 is found and 15 is not.
TEST(MatchProfiles, ScaleStepsOfLongProfiles) {
    std::mt19937 rng(11);
    const Profile rows = Distinct(50, 5);
    const Profile cand = Random(rng, 700, 400, 1.0);
    const Profile shrunk = PlainResample(cand, 685);
    const Match a = RunMatch(rows, shrunk, rows, cand, 0, 0, 15, 0);
    EXPECT_EQ(a.out.xScale, -15);
    EXPECT_EQ(a.score, 0.0);

    const Profile cand2 = Random(rng, 600, 400, 1.0);
    const Match b = RunMatch(rows, PlainResample(cand2, 615), rows, cand2, 0, 0, 15, 0);
    EXPECT_EQ(b.out.xScale % 2, 0);
    EXPECT_GT(b.score, 0.0);
}

TEST(MatchProfiles, RangesBeyondTheProfilesAreRefused) {
    const Profile p{1, 2, 3, 4};
    EXPECT_THROW(RunMatch(p, p, p, p, 0, 0, 4, 0), EKavrin);  // length change of the whole candidate
    EXPECT_THROW(RunMatch(p, p, p, p, 5, 0, 0, 0), EKavrin);  // shift beyond the reference
    EXPECT_THROW(RunMatch(p, p, p, {}, 1, 0, 0, 0), EKavrin);
}

TEST(MatchProfiles, MissingBlockRaises) {
    GlobalBlock p = MakeProfile({1, 2});
    int32_t a, b, c, d;
    EXPECT_THROW(MatchProfiles(p.get(), nullptr, p.get(), p.get(), a, b, c, d, -1, -1, -1, -1), EKavrin);
    EXPECT_EQ(GlobalLockCount(p.get()), 0);
}

TEST(MatchProfiles, IntMaxIntMin) {
    EXPECT_EQ(IntMax(-3, 2), 2);
    EXPECT_EQ(IntMin(-3, 2), -3);
    EXPECT_EQ(IntMax(INT32_MIN, INT32_MAX), INT32_MAX);
}

}  // namespace
}  // namespace kavrin
