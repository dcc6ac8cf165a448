#pragma once

#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv {

/// A stand-in for the desktop's link handler that appends each argument it gets to a file.
class RecordingHandler {
public:
    RecordingHandler() {
        script_ = dir_.path() / "open";
        log_ = dir_.path() / "opened";
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path& script() const { return script_; }
    std::string opened() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    TempDir dir_;
    std::filesystem::path script_;
    std::filesystem::path log_;
};

} // namespace qv
