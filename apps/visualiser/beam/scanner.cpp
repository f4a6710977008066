#include "beam/scanner.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace visualiser::beam {

ScannerResponse scanner_response(double kpps, double damping)
{
    // From the rating to the response. A frame made for a point rate draws its finest curves with
    // about ten points a turn (with fewer, a curve reads as a polygon), so a scanner draws the
    // test pattern cleanly at K kpps when it still follows a cycle of ten points at that rate:
    // when its bandwidth (-3 dB) is K / 10 kHz, 3 kHz for a 30 K scanner. At the default damping,
    // close to 1/√2, a second-order response is 3 dB down at its natural frequency, so
    // ωn = 2π · K · 1000 / 10. At its rated rate such a scanner rises from 10% to 90% of a small
    // step in about 3.4 point periods and settles within 2% in about 9.5, which is why frames hold
    // corners and the ends of jumps for a few points. Damping is set on its own and leaves ωn
    // where K put it, so that retuning a scanner does not make it faster or slower.
    double rated_points_per_second = std::clamp(kpps, MIN_SCANNER_KPPS, MAX_SCANNER_KPPS) * 1000.0;
    constexpr double POINTS_PER_CYCLE_AT_BANDWIDTH = 10.0;
    return ScannerResponse {
        .natural_frequency
        = 2.0 * std::numbers::pi * rated_points_per_second / POINTS_PER_CYCLE_AT_BANDWIDTH,
        .damping = std::clamp(damping, MIN_DAMPING, MAX_DAMPING),
    };
}

HeldStep::HeldStep(ScannerResponse response, double seconds)
    : m_seconds(seconds)
{
    // With e = position - input, e'' + 2σe' + ωn²e = 0 where σ = ζωn. Its solution after h is
    //   e(h) = (C + σS) e(0) + S e'(0),   e'(h) = -ωn² S e(0) + (C - σS) e'(0),
    // where C and S, the decay e^(-σh) included, depend on the roots of the characteristic
    // equation: a damped oscillation, a double root or two real roots.
    double wn = response.natural_frequency;
    double sigma = response.damping * wn;
    double h = seconds;
    double discriminant = response.damping * response.damping - 1.0;
    double c = 0.0;
    double s = 0.0;
    if (std::abs(discriminant) < 1e-12) {
        double decay = std::exp(-sigma * h);
        c = decay;
        s = decay * h;
    } else if (discriminant < 0.0) {
        double wd = wn * std::sqrt(-discriminant);
        double decay = std::exp(-sigma * h);
        c = decay * std::cos(wd * h);
        s = decay * std::sin(wd * h) / wd;
    } else {
        // cosh and sinh taken apart into their two exponentials, each with the decay folded in,
        // so that a heavily damped long step does not overflow on its way to a small result.
        double beta = wn * std::sqrt(discriminant);
        double slow = std::exp((beta - sigma) * h);
        double fast = std::exp(-(beta + sigma) * h);
        c = 0.5 * (slow + fast);
        s = 0.5 * (slow - fast) / beta;
    }
    m_offset_from_offset = c + sigma * s;
    m_offset_from_velocity = s;
    m_velocity_from_offset = -wn * wn * s;
    m_velocity_from_velocity = c - sigma * s;
}

}
