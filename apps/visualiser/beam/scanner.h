#pragma once

// The galvanometer scanners: each axis follows the DAC's output, held between samples, through a
// second-order response, stepped by the exact solution for a held input.

namespace visualiser::beam {

// The trade rates scanners by the point rate, in thousands of points per second, at which they
// draw the 8° test pattern cleanly.
inline constexpr double DEFAULT_SCANNER_KPPS = 30.0;
// Close to 1/√2, the maximally flat tuning that scanners are usually set to: about 5% overshoot.
inline constexpr double DEFAULT_DAMPING = 0.7;

// Ratings and dampings outside these ranges are held at their ends.
inline constexpr double MIN_SCANNER_KPPS = 1.0;
inline constexpr double MAX_SCANNER_KPPS = 200.0;
inline constexpr double MIN_DAMPING = 0.05;
inline constexpr double MAX_DAMPING = 10.0;

// x'' + 2 ζ ωn x' + ωn² x = ωn² u, with u the held DAC output of the axis.
struct ScannerResponse {
    // ωn, in radians per second.
    double natural_frequency { 0.0 };
    // ζ: below 1 the scanner overshoots and rings, at 1 and above it creeps up without.
    double damping { 0.0 };
};

[[nodiscard]] ScannerResponse scanner_response(double kpps, double damping = DEFAULT_DAMPING);

// Where one axis is, in DAC units, and how fast it moves, in DAC units per second.
struct AxisState {
    double position { 0.0 };
    double velocity { 0.0 };
};

// One time step of the response with its input held. With a piecewise-constant input the
// equation has an exact discrete-time solution: the offset from the input and the velocity after
// the step are a fixed 2 × 2 matrix times those before it. The step is therefore exact however
// long it is, and costs four multiplications per axis.
class HeldStep {
public:
    HeldStep(ScannerResponse response, double seconds);

    void advance(AxisState& axis, double input) const
    {
        double offset = axis.position - input;
        double velocity = axis.velocity;
        axis.position = input + m_offset_from_offset * offset + m_offset_from_velocity * velocity;
        axis.velocity = m_velocity_from_offset * offset + m_velocity_from_velocity * velocity;
    }

    [[nodiscard]] double seconds() const { return m_seconds; }

private:
    double m_seconds;
    double m_offset_from_offset;
    double m_offset_from_velocity;
    double m_velocity_from_offset;
    double m_velocity_from_velocity;
};

}
