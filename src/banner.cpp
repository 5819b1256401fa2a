// ShowFiglet: draws the start-up banner with the FIGlet renderer and puts it on standard
// output in one write. Runs once on the main task before anything is logged; it never fails
// start-up, so every error on the way is swallowed.
#include "banner.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "figlet.hpp"

namespace quelvant {
namespace {

// ::write rather than stdio: no buffer of ours can hold the banner back behind later output.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void ShowFiglet(std::string_view str) {
    try {
        Figlet figlet;
        // A font that fails to load is simply missing; rendering reports what that costs.
        (void)figlet.loadEmbedded();
        RenderOptions options;
        options.fontName = "larry3d";
        const FigletResult<std::string> drawn = figlet.render(str, options);
        if (drawn) writeAll(STDOUT_FILENO, *drawn);
    } catch (...) {
        // Only allocation can throw here; the banner is not worth failing start-up for.
    }
}

}  // namespace quelvant
