#pragma once

// Renders through the real framework without a display: SDL's offscreen video driver with its
// OpenGL renderer, which rasterises as it does in a window, and reads the frame back.

#include "framework/app.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <functional>
#include <optional>
#include <string>

namespace visualiser::testing {

namespace io = quorvane::io;
using framework::App;
using framework::Frame;
using framework::Image;
using framework::Settings;

inline Settings offscreen(int width, int height)
{
    Settings settings;
    settings.width = width;
    settings.height = height;
    settings.video_driver = "offscreen";
    // Not SDL's software renderer: it rounds vertices to whole pixels.
    settings.render_driver = "opengl";
    return settings;
}

// Runs the framework for a single redraw, in which `paint` draws into the frame, and returns the
// frame's pixels as they were before it was shown.
inline io::Result<Image> render_once(
    const Settings& settings, const std::function<void(App&, Frame&)>& paint)
{
    std::optional<io::Result<Image>> pixels;
    auto ran = framework::run(
        settings, [](App&) { return 0; },
        [](App&, int model, const framework::Event&) { return model; },
        [&](App& app, const int&, Frame frame) {
            paint(app, frame);
            pixels = frame.read_pixels();
            app.quit();
            return frame;
        });
    if (!ran)
        return std::unexpected(ran.error());
    if (!pixels)
        return io::fail(io::ErrorKind::Other, "the loop ended before anything was drawn");
    return std::move(*pixels);
}

// LeakSanitizer finds what is still in use through the data of the libraries loaded when the
// process ends. SDL unloads the GL driver with every window, and what the driver's globals still
// held would then look leaked. Pinning every library that is loaded while a window is open keeps
// that memory reachable for the rest of the process.
inline void pin_loaded_libraries()
{
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                // The handle is the pin: it is never closed.
                (void)dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// Skips where this machine has no offscreen OpenGL rendering, and fails where it has but the
// framework cannot render.
class Offscreen : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto probe = render_once(offscreen(64, 64), [](App&, Frame&) { pin_loaded_libraries(); });
        if (probe)
            return;
        const std::string& message = probe.error().message;
        for (const char* call : { "SDL_InitSubSystem", "SDL_CreateWindow", "SDL_CreateRenderer" }) {
            if (message.starts_with(std::string(call) + " failed"))
                unavailable = message;
        }
        if (!unavailable)
            broken = message;
    }

    void SetUp() override
    {
        if (unavailable)
            GTEST_SKIP() << "no offscreen OpenGL rendering on this machine: " << *unavailable;
        if (broken)
            FAIL() << "the framework cannot render a frame: " << *broken;
    }

    static inline std::optional<std::string> unavailable;
    static inline std::optional<std::string> broken;
};

}
