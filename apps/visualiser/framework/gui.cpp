#include "framework/gui.h"

#include <imgui.h>

#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

namespace visualiser::framework::detail {

namespace {

// Shown and laid out by the application alone: the user interface takes no mouse or keyboard
// input, so the keys stay the application's and the mouse over the window changes nothing.
constexpr ImGuiWindowFlags FIXED_WINDOW = ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoMove
    | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings
    | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav
    | ImGuiWindowFlags_AlwaysAutoResize;

// The panel is text on the window's black, beside the picture: on a CPU rasteriser every pixel of
// a background costs on every frame, as much as the picture's lines, while the text alone costs
// little. Its size is the column's, whatever its rows, so that the picture beside it stays put; a
// window too short for every row cuts the last ones off rather than scrolling.
constexpr ImGuiWindowFlags PANEL_WINDOW = (FIXED_WINDOW & ~ImGuiWindowFlags_AlwaysAutoResize)
    | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoScrollbar
    | ImGuiWindowFlags_NoScrollWithMouse;

constexpr float MARGIN = 8.0f;
constexpr float LABEL_WIDTH = 150.0f;
constexpr float COUNT_WIDTH = 125.0f;
constexpr float PLOT_HEIGHT = 32.0f;
constexpr float KEY_WIDTH = 60.0f;
// Between the panel's rows: tighter than the library's 4, so that the beam view's panel fits the
// default window's height.
constexpr float PANEL_ROW_GAP = 2.0f;

const ImVec4 SECTION_COLOUR { 0.55f, 0.8f, 1.0f, 1.0f };
const ImVec4 LABEL_COLOUR { 0.65f, 0.65f, 0.65f, 1.0f };
const ImVec4 CAPTION_COLOUR { 0.45f, 0.45f, 0.45f, 1.0f };

ImVec4 tone_colour(Tone tone)
{
    switch (tone) {
    case Tone::Dim:
        return ImVec4 { 0.5f, 0.5f, 0.5f, 1.0f };
    case Tone::Alert:
        return ImVec4 { 1.0f, 0.45f, 0.3f, 1.0f };
    case Tone::Normal:
        break;
    }
    return ImVec4 { 1.0f, 1.0f, 1.0f, 1.0f };
}

void text(const std::string& value, ImVec4 colour)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(value.c_str(), value.c_str() + value.size());
    ImGui::PopStyleColor();
}

void field(const Field& field, float value_column)
{
    text(field.label, LABEL_COLOUR);
    ImGui::SameLine(value_column);
    text(field.value, tone_colour(field.tone));
}

void counts(const Counts& counts)
{
    text(counts.label, LABEL_COLOUR);
    auto columns = static_cast<std::size_t>(std::max(counts.columns, 1));
    for (std::size_t n = 0; n < counts.counts.size(); ++n) {
        const Field& count = counts.counts[n];
        if (n % columns != 0)
            ImGui::SameLine(MARGIN + static_cast<float>(n % columns) * COUNT_WIDTH);
        else
            ImGui::SetCursorPosX(MARGIN);
        text(count.label, LABEL_COLOUR);
        ImGui::SameLine();
        text(count.value, tone_colour(count.tone));
    }
}

void plot(const Plot& plot, std::size_t id)
{
    text(plot.label, LABEL_COLOUR);
    std::string hidden_id = "##plot" + std::to_string(id);
    ImVec2 size { ImGui::GetContentRegionAvail().x, PLOT_HEIGHT };
    int count = static_cast<int>(plot.values.size());
    if (plot.style == Plot::Style::Bars)
        ImGui::PlotHistogram(hidden_id.c_str(), plot.values.data(), count, 0, plot.caption.c_str(),
            plot.low, plot.high, size);
    else
        ImGui::PlotLines(hidden_id.c_str(), plot.values.data(), count, 0, plot.caption.c_str(),
            plot.low, plot.high, size);
}

ImU32 to_u32(Rgb colour)
{
    return ImGui::ColorConvertFloat4ToU32(ImVec4 { colour.r, colour.g, colour.b, 1.0f });
}

// Centred on `centre_x`, from `y` down, one line below the other.
void caption_lines(ImDrawList* list, const std::vector<std::string>& lines, float centre_x, float y)
{
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const ImU32 colour = ImGui::ColorConvertFloat4ToU32(CAPTION_COLOUR);
    for (const std::string& words : lines) {
        float width = ImGui::CalcTextSize(words.c_str()).x;
        list->AddText(ImVec2 { centre_x - width * 0.5f, y }, colour, words.c_str());
        y += line;
    }
}

void banner(ImDrawList* list, const Banner& banner, ImVec2 top_left, float width)
{
    list->AddRectFilled(
        top_left, ImVec2 { top_left.x + width, top_left.y + BANNER_HEIGHT }, to_u32(banner.colour));
    const float text_width = ImGui::CalcTextSize(banner.text.c_str()).x;
    const float padding = std::floor((BANNER_HEIGHT - ImGui::GetTextLineHeight()) * 0.5f);
    list->AddText(
        ImVec2 { top_left.x + std::max((width - text_width) * 0.5f, MARGIN), top_left.y + padding },
        IM_COL32_WHITE, banner.text.c_str());
}

void tile(ImDrawList* list, const TileOverlay& tile, Rect window)
{
    const ImVec2 min { tile.area.left() - window.left(), window.top() - tile.area.top() };
    const ImVec2 max { tile.area.right() - window.left(), window.top() - tile.area.bottom() };
    list->PushClipRect(min, max, true);
    if (tile.banner)
        banner(list, *tile.banner, min, max.x - min.x);
    if (!tile.caption.empty()) {
        const float height
            = ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(tile.caption.size());
        caption_lines(list, tile.caption, (min.x + max.x) * 0.5f, (min.y + max.y - height) * 0.5f);
    }
    list->AddText(ImVec2 { min.x + MARGIN, max.y - ImGui::GetTextLineHeight() - MARGIN * 0.5f },
        ImGui::ColorConvertFloat4ToU32(LABEL_COLOUR), tile.label.c_str());
    list->PopClipRect();
}

void build(const Overlay& overlay, Rect window)
{
    ImDrawList* background = ImGui::GetBackgroundDrawList();
    for (const TileOverlay& each : overlay.tiles)
        tile(background, each, window);
    float top = 0.0f;
    if (overlay.banner) {
        banner(background, *overlay.banner, ImVec2 { 0.0f, 0.0f }, window.w);
        top = BANNER_HEIGHT;
    }

    if (!overlay.caption.empty()) {
        float line = ImGui::GetTextLineHeightWithSpacing();
        caption_lines(background, overlay.caption, window.w * 0.5f,
            (window.h - line * static_cast<float>(overlay.caption.size())) * 0.5f);
    }

    if (overlay.panel) {
        ImGui::SetNextWindowPos(ImVec2 { MARGIN, top + MARGIN }, ImGuiCond_Always);
        ImGui::SetNextWindowSize(
            ImVec2 { PANEL_WIDTH - 2.0f * MARGIN, std::max(window.h - top - 2.0f * MARGIN, 1.0f) },
            ImGuiCond_Always);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleVar(
            ImGuiStyleVar_ItemSpacing, ImVec2 { ImGui::GetStyle().ItemSpacing.x, PANEL_ROW_GAP });
        // The plots are outlined rather than filled, for the same reason as the panel has no
        // background: their fills cost as much to draw as all of the panel's text.
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4 { 0.0f, 0.0f, 0.0f, 0.0f });
        ImGui::Begin(overlay.panel->title.c_str(), nullptr, PANEL_WINDOW);
        text(overlay.panel->title, tone_colour(Tone::Normal));
        std::size_t plots = 0;
        for (const Section& section : overlay.panel->sections) {
            text(section.title, SECTION_COLOUR);
            ImGui::Separator();
            for (const Row& row : section.rows) {
                if (const auto* f = std::get_if<Field>(&row))
                    field(*f, LABEL_WIDTH);
                else if (const auto* c = std::get_if<Counts>(&row))
                    counts(*c);
                else if (const auto* p = std::get_if<Plot>(&row))
                    plot(*p, plots++);
            }
            ImGui::Spacing();
        }
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
    }

    if (overlay.box) {
        ImGui::SetNextWindowPos(
            ImVec2 { window.w * 0.5f, window.h * 0.5f }, ImGuiCond_Always, ImVec2 { 0.5f, 0.5f });
        ImGui::SetNextWindowBgAlpha(0.9f);
        ImGui::Begin(overlay.box->title.c_str(), nullptr, FIXED_WINDOW);
        for (const Field& line : overlay.box->lines)
            field(line, KEY_WIDTH);
        ImGui::End();
    }
}

}

io::Result<std::unique_ptr<Gui, GuiDeleter>> Gui::create(SDL_Window* window, SDL_Renderer* renderer)
{
    IMGUI_CHECKVERSION();
    std::unique_ptr<Gui, GuiDeleter> gui(new Gui(ImGui::CreateContext()));
    ImGuiIO& io = ImGui::GetIO();
    // Nothing is kept between runs: no settings file, no log.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    ImGui::StyleColorsDark();

    gui->m_platform_ready = ImGui_ImplSDL2_InitForSDLRenderer(window);
    if (!gui->m_platform_ready)
        return io::fail(io::ErrorKind::Other, "ImGui_ImplSDL2_InitForSDLRenderer failed");
    gui->m_renderer_ready = ImGui_ImplSDLRenderer_Init(renderer);
    if (!gui->m_renderer_ready)
        return io::fail(io::ErrorKind::Other, "ImGui_ImplSDLRenderer_Init failed");
    // Made now rather than at the first overlay, so that a failure shows at start.
    if (!ImGui_ImplSDLRenderer_CreateFontsTexture())
        return std::unexpected(sdl_error("SDL_CreateTexture for the overlay's font"));
    return gui;
}

Gui::~Gui()
{
    ImGui::SetCurrentContext(m_context);
    if (m_renderer_ready)
        ImGui_ImplSDLRenderer_Shutdown();
    if (m_platform_ready)
        ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(m_context);
}

io::Result<void> Gui::render(const Overlay& overlay, Rect window)
{
    ImGui::SetCurrentContext(m_context);
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // Two redraws can come within the same tick of the clock; the library needs time to pass.
    io.DeltaTime = std::max(io.DeltaTime, 1e-6f);

    // A window of automatic size, as the box is, is measured in the frame in which it appears or
    // changes and drawn from the next one on. Redraws happen only when something changed, so that
    // next one may be long in coming: each redraw with the box lays it out once before drawing it.
    // The panel's size is set, and its rows are placed as they are built.
    int passes = overlay.box ? 2 : 1;
    for (int pass = 1; pass <= passes; ++pass) {
        ImGui::NewFrame();
        build(overlay, window);
        if (pass < passes)
            ImGui::EndFrame();
    }
    ImGui::Render();
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    return {};
}

}
