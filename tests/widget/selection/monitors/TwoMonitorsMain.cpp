#include "support/ui/QtTestApp.h"

// Two monitors of RandR 1.5 side by side over one screen, as a display arrangement tool sets them: the left
// one takes the screen's output, the right one has none.
int main(int argc, char** argv) {
    return qv::runTestsOnPrivateX(argc, argv, {2560, 1024, true}, [](const qv::XvfbSession& x) {
        return x.run({"xrandr", "--setmonitor", "QV-LEFT", "1280/338x1024/270+0+0", "screen"}) == 0 &&
               x.run({"xrandr", "--setmonitor", "QV-RIGHT", "1280/338x1024/270+1280+0", "none"}) == 0;
    });
}
