#include "beam/simulation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace visualiser::beam {

namespace {

// The steps are exact whatever their length; their length only decides how finely the curved
// path is cut into straight deposits. Sixteen steps to a period of the scanner's natural
// frequency, the fastest motion it makes, keep the chords within 2% of the swing of its ringing,
// finer than a pixel for ordinary frames. Below that the point rate is the limit: one step a
// point is one segment a point, as many as the exact view draws.
constexpr double STEPS_PER_NATURAL_PERIOD = 16.0;

}

std::uint32_t steps_per_point(ScannerResponse response, std::uint32_t point_rate)
{
    if (point_rate == 0)
        return 1;
    double natural_hz = response.natural_frequency / (2.0 * std::numbers::pi);
    double steps = std::ceil(natural_hz * STEPS_PER_NATURAL_PERIOD / point_rate);
    return static_cast<std::uint32_t>(std::max(steps, 1.0));
}

Simulation::Simulation(const Settings& settings)
    : m_response(scanner_response(settings.scanner_kpps, settings.damping))
    , m_step(m_response, 0.0)
{
    set_settings(settings);
}

void Simulation::set_settings(const Settings& settings)
{
    restart_clock();
    m_settings = settings;
    m_settings.colour_delay = std::min(settings.colour_delay, MAX_COLOUR_DELAY);
    m_response = scanner_response(settings.scanner_kpps, settings.damping);
    if (m_point_rate != 0) {
        m_steps_per_point = steps_per_point(m_response, m_point_rate);
        m_step = HeldStep(m_response, 1.0 / (double(m_point_rate) * m_steps_per_point));
    }

    // Keep the newest colours, oldest first, behind as much darkness as the new length needs.
    std::vector<DacColour> colours(m_settings.colour_delay);
    std::size_t old_length = m_delayed_colours.size();
    std::size_t kept = std::min(old_length, colours.size());
    for (std::size_t k = 0; k < kept; ++k) {
        std::size_t newest_first = (m_delay_head + old_length - 1 - k) % old_length;
        colours[colours.size() - 1 - k] = m_delayed_colours[newest_first];
    }
    m_delayed_colours = std::move(colours);
    m_delay_head = 0;
}

void Simulation::restart_clock()
{
    m_clock_base = time();
    m_steps_since_base = 0;
}

void Simulation::use_rate(std::uint32_t point_rate)
{
    if (point_rate == m_point_rate)
        return;
    restart_clock();
    m_point_rate = point_rate;
    m_steps_per_point = steps_per_point(m_response, point_rate);
    m_step = HeldStep(m_response, 1.0 / (double(point_rate) * m_steps_per_point));
}

double Simulation::time() const
{
    return m_clock_base + double(m_steps_since_base) * m_step.seconds();
}

Position Simulation::position() const
{
    return Position { static_cast<float>(m_x.position), static_cast<float>(m_y.position) };
}

void Simulation::play(std::span<const quorvane::protocol::DacPoint> points,
    std::uint32_t point_rate, std::vector<Deposit>& deposits)
{
    if (point_rate == 0)
        return;
    use_rate(point_rate);

    const double step_seconds = m_step.seconds();
    const float energy_per_level = static_cast<float>(step_seconds / 65535.0);
    for (const quorvane::protocol::DacPoint& point : points) {
        DacColour shown { point.r, point.g, point.b };
        if (!m_delayed_colours.empty()) {
            std::swap(shown, m_delayed_colours[m_delay_head]);
            if (++m_delay_head == m_delayed_colours.size())
                m_delay_head = 0;
        }
        bool lit = (shown.r | shown.g | shown.b) != 0;
        Energy energy {
            float(shown.r) * energy_per_level,
            float(shown.g) * energy_per_level,
            float(shown.b) * energy_per_level,
        };

        const double x = point.x;
        const double y = point.y;
        for (std::uint32_t n = 0; n < m_steps_per_point; ++n) {
            Position from = position();
            m_step.advance(m_x, x);
            m_step.advance(m_y, y);
            if (lit) {
                deposits.push_back(Deposit {
                    .from = from,
                    .to = position(),
                    .energy = energy,
                    .seconds = static_cast<float>(step_seconds),
                    .time = m_clock_base + double(m_steps_since_base) * step_seconds,
                });
            }
            ++m_steps_since_base;
        }
    }
}

}
