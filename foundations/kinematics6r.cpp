#include "kinematics6r.h"

#include "mathutils.h"
#include "urpose.h"

#include <cmath>

namespace UR {

namespace {

// Every test of a value against zero or one uses this band (2^-50).
constexpr double EPS = 8.881784197001252e-16;
constexpr double kPi = mathutils::pi;
constexpr double kTwoPi = mathutils::twoPi;
constexpr double kHalfPi = mathutils::halfPi;

// How far a cosine or sine ratio may lie outside [-1, 1] and still be taken
// for rounding (it is then clamped). Rounding of targets in metres gives
// excesses around 1e-14; anything beyond this bound comes from a target
// rotation that is not orthonormal, and the candidate is dropped.
constexpr double kRatioRoundingSlack = 1e-9;

// The rounding band of the two ratios that reach their bound exactly at a
// singular configuration: the elbow cosine at the straight elbow, and d4^2
// against A^2 + B^2 when the wrist centre lies on the cylinder of radius d4
// about joint 1's axis. A target rounded to the last bit (and what is
// computed from it: joints 1 and 6, the point the links must reach) moves
// each by some ulps of the largest terms it is made of; on seeded draws of
// every arm at and near both configurations the elbow cosine came out up to
// about 150 such ulps beyond 1, away from the other singularities (near
// them the elbow band grows, see below). Within the band the configuration
// is the singular one (the ratio is clamped); beyond it, a target more than
// about 1e-13 of the ratio out (a fraction of a picometre), it is out of
// reach.
constexpr double kUlp = 2.220446049250313e-16;
constexpr double kSingularRoundingUlps = 256;
// Bound of the factors by which the elbow band grows near the shoulder and
// wrist singularities (the band itself stays within kRatioRoundingSlack).
constexpr double kMaxRoundingGain = 1e6;

// Start value of the nearest-solution search; above any possible distance.
constexpr double kNearestStart = 60.0;

inline int sign(double x)
{
    return (x > 0.0) - (x < 0.0);
}

// Brings a ratio that exceeds [-1, 1] by rounding only back to the range.
// False for a ratio further out, and for NaN.
inline bool clampRatio(double& v)
{
    if (v > 1.0) {
        if (v > 1.0 + kRatioRoundingSlack) {
            return false;
        }
        v = 1.0;
    } else if (v < -1.0) {
        if (v < -1.0 - kRatioRoundingSlack) {
            return false;
        }
        v = -1.0;
    }
    return v == v;
}

// An angle below EPS in magnitude becomes 0, a negative one goes up a turn.
inline double normalizeAngle(double angle)
{
    if (std::fabs(angle) < EPS) {
        return 0.0;
    }
    return angle < 0.0 ? angle + kTwoPi : angle;
}

// The branch indices to visit, as a plain list.
struct BranchList
{
    int const* values;
    int count;
};

BranchList listOf(std::vector<int> const& v)
{
    return BranchList{v.data(), static_cast<int>(v.size())};
}

inline bool isBranchIndex(int i)
{
    return i == 0 || i == 1;
}

constexpr int kMaxSolutions = 8;

// The core of the closed-form solver. With JointSolutions it writes up to
// eight solutions into qSols and their (base, wrist, elbow) indices into
// branches and returns their number; with ReachableZRanges it adds to
// zRanges. It allocates nothing (zRanges excepted).
int solve(Kinematics6R::Vector6 const& a, Kinematics6R::Vector6 const& d,
          Kinematics6R::Vector6 const& lower, Kinematics6R::Vector6 const& upper, double const* T,
          Kinematics6R::InverseObjective objective, BranchList baseList, BranchList wristList,
          BranchList elbowList, double* qSols, int (*branches)[3],
          fundamentals::RangeWithGaps<double>* zRanges, double q6Des)
{
    if (objective != Kinematics6R::JointSolutions && objective != Kinematics6R::ReachableZRanges) {
        return 0;
    }
    double const a2 = a[1];
    double const a3 = a[2];
    double const d1 = d[0];
    double const d4 = d[3];
    double const d5 = d[4];
    double const d6 = d[5];

    double const r00 = T[0], r01 = T[1], r02 = T[2], px = T[3];
    double const r10 = T[4], r11 = T[5], r12 = T[6], py = T[7];
    double const r20 = T[8], r21 = T[9], r22 = T[10], pz = T[11];

    // Joint 1: the wrist centre (negated) is (B, A); joint 1 turns the arm
    // plane so that the wrist centre lies at distance d4 beside it.
    double theta1[2];
    // How joint 1's rounding grows near the shoulder singularity: 1 / sin of
    // the angle acos(d4 / |(A, B)|) between the two candidates and the
    // wrist centre's direction (bounded; see elbowBand below).
    double shoulderGain = kMaxRoundingGain;
    {
        double const A = d6 * r12 - py;
        double const B = d6 * r02 - px;
        double const wristRadius2 = A * A + B * B;
        double const sinShoulder =
            wristRadius2 > 0.0 ? std::sqrt(std::fmax(0.0, 1.0 - d4 * d4 / wristRadius2)) : 0.0;
        if (sinShoulder > 1.0 / kMaxRoundingGain) {
            shoulderGain = 1.0 / sinShoulder;
        }
        if (std::fabs(A) < EPS && std::fabs(B) > EPS) {
            double const v = (std::fabs(std::fabs(d4) - std::fabs(B)) < EPS)
                                 ? -static_cast<double>(sign(d4) * sign(B))
                                 : -d4 / B;
            if (std::fabs(v) > 1.0) {
                return 0;
            }
            double s = std::asin(v);
            if (std::fabs(s) < EPS) {
                s = 0.0;
            }
            theta1[0] = s < 0.0 ? s + kTwoPi : s;
            theta1[1] = kPi - s;
        } else if (std::fabs(B) < EPS && std::fabs(A) > EPS) {
            double const v = (std::fabs(std::fabs(d4) - std::fabs(A)) < EPS)
                                 ? static_cast<double>(sign(d4) * sign(A))
                                 : d4 / A;
            if (std::fabs(v) > 1.0) {
                return 0;
            }
            double const c = std::acos(v);
            theta1[0] = c;
            theta1[1] = kTwoPi - c;
        } else {
            double const R = A * A + B * B;
            // R's terms carry the rounding of px, py and d6 r; an error e in
            // A or B moves R by about 2 sqrt(R) e, here 2 |d4| e.
            double const shoulderBand = kSingularRoundingUlps * kUlp * 2.0 * std::fabs(d4) *
                                        (std::fabs(px) + std::fabs(py) + std::fabs(d6));
            if (d4 * d4 - R > shoulderBand) {
                return 0;
            }
            // d4^2 <= R, so the ratio can exceed 1 by rounding only. A wrist
            // centre on the base axis of an arm without d4 (0 / 0) leaves
            // joint 1 free: no isolated solution.
            double ratio = d4 / std::sqrt(R);
            if (!clampRatio(ratio)) {
                return 0;
            }
            double const c = std::acos(ratio);
            double const t = std::atan2(-B, A);
            theta1[0] = normalizeAngle(t + c);
            theta1[1] = normalizeAngle(t - c);
        }
    }

    // Joint 5, for both base candidates.
    double s1[2], c1[2];
    double theta5[2][2];
    bool wristValid[2];
    for (int i = 0; i < 2; ++i) {
        s1[i] = std::sin(theta1[i]);
        c1[i] = std::cos(theta1[i]);
        double const num = s1[i] * px - c1[i] * py - d4;
        double v = (std::fabs(std::fabs(num) - std::fabs(d6)) < EPS)
                       ? static_cast<double>(sign(num) * sign(d6))
                       : num / d6;
        wristValid[i] = clampRatio(v);
        double const c5 = wristValid[i] ? std::acos(v) : 0.0;
        theta5[i][0] = c5;
        theta5[i][1] = kTwoPi - c5;
    }

    double cosMin = -1.0;
    double cosMax = 1.0;
    if (objective == Kinematics6R::ReachableZRanges) {
        mathutils::findCosMaxMin(lower[2], upper[2], cosMin, cosMax);
    }

    int n = 0;
    for (int bi = 0; bi < baseList.count; ++bi) {
        int const i = baseList.values[bi];
        if (!isBranchIndex(i) || !wristValid[i]) {
            continue;
        }
        for (int wi = 0; wi < wristList.count; ++wi) {
            int const j = wristList.values[wi];
            if (!isBranchIndex(j)) {
                continue;
            }
            double const sn1 = s1[i];
            double const cs1 = c1[i];
            double const s5 = std::sin(theta5[i][j]);
            double const c5 = std::cos(theta5[i][j]);

            // Joint 6; free at the wrist singularity (joints 4 and 6 aligned).
            double theta6;
            if (std::fabs(s5) < EPS) {
                theta6 = q6Des;
            } else {
                double const sg = static_cast<double>(sign(s5));
                theta6 = normalizeAngle(
                    std::atan2(sg * (r11 * cs1 - r01 * sn1), sg * (r00 * sn1 - r10 * cs1)));
            }
            double const s6 = std::sin(theta6);
            double const c6 = std::cos(theta6);

            // The point the links a2 and a3 must reach, in the plane in which
            // joints 2, 3 and 4 turn.
            double const x = d5 * (s6 * (r00 * cs1 + r10 * sn1) + c6 * (r01 * cs1 + r11 * sn1)) -
                             d6 * (r02 * cs1 + r12 * sn1) + px * cs1 + py * sn1;

            if (objective == Kinematics6R::ReachableZRanges) {
                // y = w + pz, and 2 a2 a3 c3 = (w + z)^2 + x^2 - a2^2 - a3^2 grows
                // with (w + z)^2 because a2 a3 > 0 on these arms.
                double const w = d5 * (r20 * s6 + r21 * c6) - d1 - r22 * d6;
                double const K = x * x - a2 * a2 - a3 * a3 + w * w;
                fundamentals::RangeWithGaps<double> heights;
                double r1 = 0.0;
                double r2 = 0.0;
                if (mathutils::solveQuadraticEquation(1.0, 2.0 * w, K - 2.0 * a2 * a3 * cosMax, r1,
                                                      r2)) {
                    heights.unionWith(fundamentals::Range<double>(r2, r1));
                }
                if (mathutils::solveQuadraticEquation(1.0, 2.0 * w, K - 2.0 * a2 * a3 * cosMin, r1,
                                                      r2)) {
                    heights.subtract(fundamentals::Range<double>(r2, r1));
                }
                for (fundamentals::Range<double> const& r : heights.ranges) {
                    zRanges->unionWith(r);
                }
                continue;
            }

            double const y = d5 * (r20 * s6 + r21 * c6) + pz - d1 - r22 * d6;

            // Joint 3 from the cosine law; a straight or folded arm within
            // the rounding band counts as one. The point (x, y) carries the
            // rounding of joints 1, 5 and 6, which acos and atan2 amplify
            // near the shoulder singularity (shoulderGain) and near the
            // wrist singularity (1 / |s5|), so the band grows with both; it
            // never exceeds the slack of the other ratios.
            double c3 = (x * x + y * y - a2 * a2 - a3 * a3) / (2.0 * a2 * a3);
            double const wristGain =
                std::fabs(s5) > 1.0 / kMaxRoundingGain ? 1.0 / std::fabs(s5) : kMaxRoundingGain;
            double const elbowBand =
                std::fmin(kRatioRoundingSlack,
                          kSingularRoundingUlps * kUlp * (x * x + y * y + a2 * a2 + a3 * a3) /
                              std::fabs(2.0 * a2 * a3) * (1.0 + shoulderGain) * (1.0 + wristGain));
            if (std::fabs(std::fabs(c3) - 1.0) <= elbowBand) {
                c3 = static_cast<double>(sign(c3));
            } else if (!(std::fabs(c3) <= 1.0)) {
                continue;
            }
            double const acos3 = std::acos(c3);
            double const theta3[2] = {acos3, kTwoPi - acos3};
            double const s3 = std::sin(acos3);

            // Joint 2.
            double const D = 2.0 * a2 * a3 * c3 + a2 * a2 + a3 * a3;
            double const P = a3 * c3 + a2;
            double const Q = a3 * s3;
            double theta2[2] = {std::atan2((P * y - Q * x) / D, (P * x + Q * y) / D),
                                std::atan2((P * y + Q * x) / D, (P * x - Q * y) / D)};

            // Joint 4 completes the rotation of joints 2 to 4 about the same
            // axis.
            double const X = -s5 * (r02 * cs1 + r12 * sn1) -
                             c5 * ((r01 * cs1 + r11 * sn1) * s6 - (r00 * cs1 + r10 * sn1) * c6);
            double const Y = c5 * (r20 * c6 - r21 * s6) - s5 * r22;
            double theta4[2];
            for (int k = 0; k < 2; ++k) {
                double const c23 = std::cos(theta2[k] + theta3[k]);
                double const s23 = std::sin(theta2[k] + theta3[k]);
                theta4[k] = std::atan2(c23 * Y - s23 * X, X * c23 + Y * s23);
            }

            for (int ei = 0; ei < elbowList.count; ++ei) {
                int const k = elbowList.values[ei];
                if (!isBranchIndex(k)) {
                    continue;
                }
                theta2[k] = normalizeAngle(theta2[k]);
                theta4[k] = normalizeAngle(theta4[k]);
                Eigen::Vector6d q(theta1[i], theta2[k], theta3[k], theta4[k], theta5[i][j], theta6);
                if (!q.allFinite()) {
                    continue;
                }
                if (!Kinematics6R::remapJointsInsideJointLimits(lower, upper, q, false)) {
                    continue;
                }
                if (n == kMaxSolutions) {
                    return n;
                }
                for (int m = 0; m < 6; ++m) {
                    qSols[6 * n + m] = q[m];
                }
                branches[n][0] = i;
                branches[n][1] = j;
                branches[n][2] = k;
                ++n;
            }
        }
    }
    return n;
}

// The value qb + 2 pi k inside [lo, hi] nearest to target; qb must lie in
// [lo, hi]. False when it does not (then no whole-turn value is known to
// fit).
bool nearestWholeTurnInLimits(double qb, double target, double lo, double hi, double& out)
{
    if (!(lo <= qb && qb <= hi)) {
        return false;
    }
    double k = std::nearbyint((target - qb) / kTwoPi);
    double const kMin = std::ceil((lo - qb) / kTwoPi);
    double const kMax = std::floor((hi - qb) / kTwoPi);
    k = k < kMin ? kMin : (k > kMax ? kMax : k);
    double v = qb + kTwoPi * k;
    if (!(lo <= v && v <= hi) && k != 0.0) {
        // The end turn fell outside by rounding: one turn less.
        k += k > 0.0 ? -1.0 : 1.0;
        v = qb + kTwoPi * k;
    }
    out = (lo <= v && v <= hi) ? v : qb;
    return true;
}

} // namespace

bool Kinematics6R::remapJointsInsideJointLimits(Vector6 const& lower, Vector6 const& upper,
                                                Eigen::Vector6d& q, bool continueAfterFailure)
{
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
        double const lo = lower[i];
        double const hi = upper[i];
        bool failed = false;
        if (q[i] > hi) {
            double const turns = std::ceil((q[i] - hi) / kTwoPi);
            double const moved = q[i] - kTwoPi * turns;
            if (moved >= lo) {
                q[i] = moved;
            } else {
                q[i] = hi;
                failed = true;
            }
        } else if (q[i] < lo) {
            double const turns = std::ceil((lo - q[i]) / kTwoPi);
            double const moved = q[i] + kTwoPi * turns;
            if (moved <= hi) {
                q[i] = moved;
            } else {
                q[i] = lo;
                failed = true;
            }
        }
        if (failed) {
            ok = false;
            if (!continueAfterFailure) {
                return false;
            }
        }
    }
    return ok;
}

int Kinematics6R::inverseNotCalibratedOrReachableZRanges(
    Vector6 const& a, Vector6 const& d, Vector6 const& lower, Vector6 const& upper, double const* T,
    InverseObjective objective, Inverse6RSolType const& selection, double* qSols,
    fundamentals::RangeWithGaps<double>& zRanges, std::array<Inverse6RSolType, 8>& solTypes,
    double q6Des)
{
    int branches[kMaxSolutions][3];
    int const n =
        solve(a, d, lower, upper, T, objective, listOf(selection.base), listOf(selection.wrist),
              listOf(selection.elbow), qSols, branches, &zRanges, q6Des);
    for (int s = 0; s < n; ++s) {
        solTypes[s].setSolution(branches[s][0], branches[s][1], branches[s][2]);
    }
    return n;
}

int Kinematics6R::inverseNotCalibrated(Vector6 const& a, Vector6 const& d, Vector6 const& lower,
                                       Vector6 const& upper, double const* T,
                                       Inverse6RSolType const& selection, double* qSols,
                                       std::array<Inverse6RSolType, 8>& solTypes, double q6Des)
{
    fundamentals::RangeWithGaps<double> unused;
    return inverseNotCalibratedOrReachableZRanges(a, d, lower, upper, T, JointSolutions, selection,
                                                  qSols, unused, solTypes, q6Des);
}

int Kinematics6R::inverseQNearNotCalibrated(Vector6 const& a, Vector6 const& d,
                                            Vector6 const& lower, Vector6 const& upper,
                                            double const* T, double const* qNear, double* qOut,
                                            Inverse6RSolType& solType, double q6Des)
{
    static constexpr int kAll[2] = {0, 1};
    BranchList const all{kAll, 2};
    double sols[kMaxSolutions * 6];
    int branches[kMaxSolutions][3];
    int const n =
        solve(a, d, lower, upper, T, JointSolutions, all, all, all, sols, branches, nullptr, q6Des);
    if (n <= 0) {
        return 0;
    }
    for (int m = 0; m < 6; ++m) {
        if (!std::isfinite(qNear[m])) {
            return 0;
        }
    }

    // Distance modulo 2 pi to the reference wrapped into [0, 2 pi).
    double qn[6];
    for (int m = 0; m < 6; ++m) {
        qn[m] = std::fmod(qNear[m], kTwoPi);
        if (qn[m] < 0.0) {
            qn[m] += kTwoPi;
        }
    }
    double best = kNearestStart;
    int chosen = 0;
    for (int s = 0; s < n; ++s) {
        double distance = 0.0;
        for (int m = 0; m < 6; ++m) {
            double const dm = std::fabs(sols[6 * s + m] - qn[m]);
            double const e = dm > kPi ? dm - kTwoPi : dm;
            distance += e * e;
        }
        if (distance < best) {
            best = distance;
            chosen = s;
        }
    }

    // Each joint at the whole-turn value nearest to qNear, within the
    // limits. The solution itself lies inside them, so one value always
    // fits.
    double const* qb = sols + 6 * chosen;
    double out[6];
    for (int m = 0; m < 6; ++m) {
        double const cand = qb[m] + kTwoPi * std::floor(qNear[m] / kTwoPi);
        double const diff = cand - qNear[m];
        double const alt = diff < -kPi ? cand + kTwoPi : (diff > kPi ? cand - kTwoPi : cand);
        if (lower[m] <= alt && alt <= upper[m]) {
            out[m] = alt;
        } else if (lower[m] <= cand && cand <= upper[m]) {
            out[m] = cand;
        } else if (!nearestWholeTurnInLimits(qb[m], qNear[m], lower[m], upper[m], out[m])) {
            return 0;
        }
    }

    solType.setSolution(branches[chosen][0], branches[chosen][1], branches[chosen][2]);
    bool near = true;
    for (int m = 0; m < 6; ++m) {
        qOut[m] = out[m];
        if (!(std::fabs(out[m] - qNear[m]) < kHalfPi)) {
            near = false;
        }
    }
    return near ? 2 : 1;
}

fundamentals::RangeWithGaps<double>
Kinematics6R::reachableZRanges(Vector6 const& a, Vector6 const& d, Vector6 const& lower,
                               Vector6 const& upper, URPose const& pose,
                               Inverse6RSolType const& selection)
{
    URPose::Transform const T = pose.T();
    double unusedSols[kMaxSolutions * 6];
    std::array<Inverse6RSolType, 8> unusedTypes;
    fundamentals::RangeWithGaps<double> heights;
    inverseNotCalibratedOrReachableZRanges(a, d, lower, upper, T.data(), ReachableZRanges,
                                           selection, unusedSols, heights, unusedTypes, 0.0);
    return heights;
}

} // namespace UR
