// ShowFiglet: draws the start-up banner with the FIGlet renderer and puts it on standard
// output in one write. Runs once on the main task before anything is logged; it never fails
// start-up, so every error on the way is swallowed.
#include "banner.hpp"

#include <unistd.h>

#include <string>

#include "fd_util.hpp"
#include "figlet.hpp"

namespace quelvant {

void ShowFiglet(std::string_view str) {
    try {
        Figlet figlet;
        // A font that fails to load is simply missing; rendering reports what that costs.
        (void)figlet.loadEmbedded();
        RenderOptions options;
        options.fontName = "larry3d";
        const FigletResult<std::string> drawn = figlet.render(str, options);
        if (drawn) writeAllTo(STDOUT_FILENO, *drawn);
    } catch (...) {
        // Only allocation can throw here; the banner is not worth failing start-up for.
    }
}

}  // namespace quelvant
