#include "generator/NavStrips.h"

#include <algorithm>

#include "generator/OutputFiles.h"
#include "generator/Placeholders.h"
#include "settings/GeneratorSettings.h"

namespace {

constexpr std::string_view kLink = "%LINK%";
constexpr std::string_view kPageId = "%PAGE_ID%";
constexpr char kNextPhotoStart[] = "<a href=\"";
constexpr char kNextPhotoEnd[] = "\"><img src=\"er_right.gif\" border=0> </a>";

std::size_t Back(std::size_t position, std::string_view placeholder)
{
    return position - std::min(position, placeholder.size() - 1);
}

/// A strip built piece by piece, where every replacement works on the whole strip so far.
/// It remembers, for each of its two placeholders, the position before which no occurrence
/// can start (the strip before it is what an earlier replacement left and nothing since has
/// touched), so that a replacement scans only the newest bytes and a strip of many pages
/// costs time in proportion to its length.
class Strip {
public:
    explicit Strip(const std::string& first) { Append(first); }

    void Append(const std::string& piece)
    {
        const std::size_t at = m_text.size();
        m_text += piece;
        Touched(at);
    }

    void Replace(std::string_view placeholder, const std::string& value)
    {
        std::size_t& safe = placeholder == kLink ? m_safeLink : m_safePageId;
        const std::size_t first = ReplacePlaceholderFrom(m_text, placeholder, value, safe);
        if (first == std::string::npos) {
            // No occurrence anywhere; a new one needs bytes that come later.
            safe = m_text.size();
            return;
        }
        // What is left of this placeholder can only start near the values just put in.
        Touched(first);
        safe = Back(first, placeholder);
    }

    std::string Take() { return std::move(m_text); }

private:
    void Touched(std::size_t at)
    {
        m_safeLink = std::min(m_safeLink, Back(at, kLink));
        m_safePageId = std::min(m_safePageId, Back(at, kPageId));
    }

    std::string m_text;
    std::size_t m_safeLink = 0;
    std::size_t m_safePageId = 0;
};

}  // namespace

std::string BuildGalleryNav(const TGeneratorSettings& settings, int g, int P)
{
    Strip strip(g == 1 ? settings.gal_nav_prev_unact : settings.gal_nav_prev_act);
    strip.Replace(kLink, GalleryPageName(settings, g - 1));
    for (int n = 1; n <= P; ++n) {
        strip.Append(n == g ? settings.gal_nav_rep_unact : settings.gal_nav_rep_act);
        strip.Replace(kLink, GalleryPageName(settings, n));
        strip.Replace(kPageId, std::to_string(n));
    }
    strip.Append(g == P ? settings.gal_nav_next_unact : settings.gal_nav_next_act);
    strip.Replace(kLink, GalleryPageName(settings, g + 1));
    return strip.Take();
}

// prof_nav_next_act and prof_nav_next_unact take no part: the link to the next photo is a
// fixed anchor around the arrow picture, and the last photo gets none.
std::string BuildProfileNav(const TGeneratorSettings& settings, const std::string& id, int k, int M)
{
    Strip strip(k > 1 ? settings.prof_nav_prev_act : settings.prof_nav_prev_unact);
    strip.Replace(kLink, DetailPageName(settings, id, k - 1));
    for (int n = 1; n <= M; ++n) {
        strip.Append(n == k ? settings.prof_nav_rep_unact : settings.prof_nav_rep_act);
        strip.Replace(kLink, DetailPageName(settings, id, n));
        strip.Replace(kPageId, std::to_string(n));
    }
    std::string text = strip.Take();
    if (k < M) text += kNextPhotoStart + DetailPageName(settings, id, k + 1) + kNextPhotoEnd;
    return text;
}
