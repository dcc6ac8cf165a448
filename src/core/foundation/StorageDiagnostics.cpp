#include "core/foundation/StorageDiagnostics.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Combinators.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Sleep.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Error.h"
#include "platform/base/Json.h"
#include "platform/base/Subprocess.h"
#include "platform/base/UserFolders.h"
#include "platform/base/Utf8Text.h"

#include <cmath>
#include <memory>
#include <tuple>

#include <sys/statvfs.h>

namespace qv {

namespace {

constexpr std::int64_t kOverstatesThreshold = 15'000'000'000;
constexpr std::string_view kSnapshotMarker = "com.apple.TimeMachine";

// MARK: - Property lists

struct PropertyListError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A reader of XML property lists into a JSON tree: dict -> object, array -> array, integer -> integer, real
// -> number, true/false -> Boolean, string, data and date -> string. Only what the container tool writes is
// needed, but the whole XML form is accepted; anything malformed throws PropertyListError.
class XmlPropertyListReader {
public:
    explicit XmlPropertyListReader(std::string_view text) : text_(text) {}

    Json read() {
        skipMisc();
        bool wrapped = false;
        if (peekTag() == "plist") {
            const Tag open = readTag();
            if (open.closing) {
                fail("unexpected </plist>");
            }
            if (open.selfClosing) {
                fail("empty plist");
            }
            wrapped = true;
            skipMisc();
        }
        Json root = readValue(0);
        skipMisc();
        if (wrapped) {
            expectClose("plist");
            skipMisc();
        }
        if (pos_ != text_.size()) {
            fail("trailing content");
        }
        return root;
    }

private:
    struct Tag {
        std::string name;
        bool closing = false;
        bool selfClosing = false;
    };

    static constexpr int kMaxDepth = 256;

    [[noreturn]] static void fail(const std::string& what) { throw PropertyListError(what); }

    bool startsWith(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

    void skipWhitespace() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    void skipPast(std::string_view terminator) {
        const auto end = text_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            fail("unterminated markup");
        }
        pos_ = end + terminator.size();
    }

    // Whitespace, comments, processing instructions and the document type.
    void skipMisc() {
        for (;;) {
            skipWhitespace();
            if (startsWith("<!--")) {
                skipPast("-->");
            } else if (startsWith("<?")) {
                skipPast("?>");
            } else if (startsWith("<!DOCTYPE")) {
                skipPast(">");
            } else {
                return;
            }
        }
    }

    // The name of the next tag without consuming it ("" when the next thing is not an opening or closing
    // tag).
    std::string_view peekTag() const {
        if (pos_ >= text_.size() || text_[pos_] != '<') {
            return {};
        }
        std::size_t start = pos_ + 1;
        if (start < text_.size() && text_[start] == '/') {
            return {};
        }
        std::size_t end = start;
        while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) != 0)) {
            ++end;
        }
        return text_.substr(start, end - start);
    }

    Tag readTag() {
        if (pos_ >= text_.size() || text_[pos_] != '<') {
            fail("expected a tag");
        }
        const auto end = text_.find('>', pos_);
        if (end == std::string_view::npos) {
            fail("unterminated tag");
        }
        std::string_view inner = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        Tag tag;
        if (inner.starts_with("/")) {
            tag.closing = true;
            inner.remove_prefix(1);
        }
        if (inner.ends_with("/")) {
            tag.selfClosing = true;
            inner.remove_suffix(1);
        }
        const auto nameEnd = inner.find_first_of(" \t\r\n");
        tag.name = std::string(inner.substr(0, nameEnd));
        if (tag.name.empty()) {
            fail("tag without a name");
        }
        return tag;
    }

    void expectClose(std::string_view name) {
        const Tag tag = readTag();
        if (!tag.closing || tag.name != name) {
            fail("expected </" + std::string(name) + ">");
        }
    }

    static void appendUtf8(std::string& out, std::uint32_t code) {
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0) {
            fail("invalid character reference");
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Character data up to the closing tag `name`, with entities and CDATA sections decoded.
    std::string readText(std::string_view name) {
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) {
                fail("unterminated element");
            }
            if (startsWith("<![CDATA[")) {
                const auto end = text_.find("]]>", pos_);
                if (end == std::string_view::npos) {
                    fail("unterminated CDATA");
                }
                out += text_.substr(pos_ + 9, end - pos_ - 9);
                pos_ = end + 3;
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (text_[pos_] == '<') {
                expectClose(name);
                return out;
            } else if (text_[pos_] == '&') {
                const auto end = text_.find(';', pos_);
                if (end == std::string_view::npos) {
                    fail("unterminated entity");
                }
                const std::string_view entity = text_.substr(pos_ + 1, end - pos_ - 1);
                pos_ = end + 1;
                if (entity == "lt") {
                    out += '<';
                } else if (entity == "gt") {
                    out += '>';
                } else if (entity == "amp") {
                    out += '&';
                } else if (entity == "quot") {
                    out += '"';
                } else if (entity == "apos") {
                    out += '\'';
                } else if (entity.starts_with("#")) {
                    const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
                    const std::string_view digits = entity.substr(hex ? 2 : 1);
                    std::uint32_t code = 0;
                    const auto [ptr, ec] =
                        std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
                    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
                        fail("invalid character reference");
                    }
                    appendUtf8(out, code);
                } else {
                    fail("unknown entity");
                }
            } else {
                out += text_[pos_++];
            }
        }
    }

    static std::string_view trimmed(std::string_view text) {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) {
            return {};
        }
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }

    static Json integerValue(std::string_view text) {
        text = trimmed(text);
        bool negative = false;
        if (text.starts_with("-") || text.starts_with("+")) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        int base = 10;
        if (text.starts_with("0x") || text.starts_with("0X")) {
            base = 16;
            text.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
            fail("invalid integer");
        }
        if (negative) {
            if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) {
                fail("integer out of range");
            }
            return Json(static_cast<std::int64_t>(0 - magnitude));
        }
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
            return Json(static_cast<std::int64_t>(magnitude));
        }
        return Json(magnitude);
    }

    static Json realValue(std::string_view text) {
        const std::string digits(trimmed(text));
        double value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
            fail("invalid real");
        }
        return Json(value);
    }

    Json readValue(int depth) {
        if (depth > kMaxDepth) {
            fail("nested too deeply");
        }
        skipMisc();
        const Tag tag = readTag();
        if (tag.closing) {
            fail("unexpected </" + tag.name + ">");
        }
        const std::string& name = tag.name;
        if (name == "true" || name == "false") {
            if (!tag.selfClosing) {
                skipWhitespace();
                expectClose(name);
            }
            return Json(name == "true");
        }
        if (name == "dict") {
            Json object = Json::object();
            if (tag.selfClosing) {
                return object;
            }
            for (;;) {
                skipMisc();
                if (startsWith("</")) {
                    expectClose("dict");
                    return object;
                }
                const Tag key = readTag();
                if (key.closing || key.name != "key") {
                    fail("expected <key>");
                }
                std::string keyText = key.selfClosing ? std::string() : readText("key");
                object[keyText] = readValue(depth + 1);
            }
        }
        if (name == "array") {
            Json array = Json::array();
            if (tag.selfClosing) {
                return array;
            }
            for (;;) {
                skipMisc();
                if (startsWith("</")) {
                    expectClose("array");
                    return array;
                }
                array.push_back(readValue(depth + 1));
            }
        }
        const std::string text = tag.selfClosing ? std::string() : readText(name);
        if (name == "string" || name == "data" || name == "date") {
            return Json(text);
        }
        if (name == "integer") {
            return integerValue(text);
        }
        if (name == "real") {
            return realValue(text);
        }
        fail("unknown element <" + name + ">");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<std::int64_t> int64Value(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    try {
        return json::as<std::int64_t>(*found);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

bool isListOfDictionaries(const Json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
}

// MARK: - Capture

const QuorviaLogger& diagnosticsLogger() {
    static const QuorviaLogger logger{"StorageDiagnostics"};
    return logger;
}

const std::vector<std::string> kSnapshotToolArguments = {"listlocalsnapshots", "/"};
const std::vector<std::string> kContainerToolArguments = {"apfs", "list", "-plist"};

constexpr std::chrono::seconds kBackstopKillGrace{60};

// Longest time-out honoured; longer ones (including infinity) are cut to it so the deadline stays
// representable.
constexpr double kLongestTimeoutSeconds = 1e9;

// A block count times the block size, held within Int64.
std::int64_t blockBytes(std::uint64_t blocks, std::uint64_t blockSize) {
    const unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * blockSize;
    return static_cast<std::int64_t>(std::min<unsigned __int128>(bytes, INT64_MAX));
}

std::optional<struct statvfs> volumeStatistics(const std::filesystem::path& path) {
    struct statvfs stats {};
    if (statvfs(path.c_str(), &stats) != 0) {
        return std::nullopt;
    }
    return stats;
}

std::uint64_t fragmentSize(const struct statvfs& stats) {
    return stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
}

struct ToolFindings {
    int localSnapshotCount = 0;
    std::optional<std::int64_t> containerHiddenBytes;
};

Task<std::optional<Bytes>> runConfiguredTool(std::filesystem::path tool, std::vector<std::string> arguments,
                                             Clock* clock, Executor* pool) {
    if (tool.empty()) {
        co_return std::nullopt;
    }
    co_return co_await StorageDiagnostics::runToolData(std::move(tool), std::move(arguments), clock, pool);
}

Task<std::optional<ToolFindings>> runProbes(StorageDiagnostics::Configuration configuration) {
    auto [snapshots, containers] =
        co_await whenAll(runConfiguredTool(configuration.snapshotTool, kSnapshotToolArguments,
                                           configuration.clock, configuration.blockingPool),
                         runConfiguredTool(configuration.containerTool, kContainerToolArguments,
                                           configuration.clock, configuration.blockingPool));
    co_return ToolFindings{StorageDiagnostics::countLocalSnapshots(snapshots),
                           StorageDiagnostics::parseContainerHiddenBytes(containers)};
}

// Ends after `limit`, or at once when cancelled (the probes won, or the caller was cancelled): either way it
// reports no findings, so a cancelled caller still gets a record without the tool figures.
Task<std::optional<ToolFindings>> timeLimit(Clock* clock, Clock::Duration limit) {
    try {
        co_await sleepFor(*clock, limit);
    } catch (const CancellationError&) {
    }
    co_return std::nullopt;
}

} // namespace

// MARK: - Derived figures

std::int64_t StorageDiagnostics::headlineExcessBytes() const {
    // Both figures are non-negative sizes, so the difference cannot overflow.
    return std::max<std::int64_t>(headlineFreeBytes - importantFreeBytes, 0);
}

std::int64_t StorageDiagnostics::suspectedHiddenBytes() const {
    return containerHiddenBytes.value_or(headlineExcessBytes());
}

std::int64_t StorageDiagnostics::usableFreeBytes() const {
    return std::min(importantFreeBytes, realFreeBytes);
}

bool StorageDiagnostics::overstatesUsable() const {
    return suspectedHiddenBytes() >= kOverstatesThreshold;
}

// MARK: - Tool output

int StorageDiagnostics::countLocalSnapshots(const std::optional<Bytes>& toolOutput) {
    if (!toolOutput || toolOutput->empty()) {
        return 0;
    }
    const std::string text = toString(*toolOutput);
    if (!isValidUtf8(text)) {
        return 0;
    }
    int count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.find(kSnapshotMarker) != std::string_view::npos) {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

std::optional<std::int64_t>
StorageDiagnostics::parseContainerHiddenBytes(const std::optional<Bytes>& toolOutput) {
    if (!toolOutput || toolOutput->empty()) {
        return std::nullopt;
    }
    Json root;
    try {
        root = XmlPropertyListReader(toString(*toolOutput)).read();
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
    if (!root.is_object()) {
        return std::nullopt;
    }
    const auto containers = root.find("Containers");
    if (containers == root.end() || !isListOfDictionaries(*containers) || containers->empty()) {
        return std::nullopt;
    }
    std::optional<std::int64_t> largestCeiling;
    std::optional<std::int64_t> hidden;
    for (const Json& container : *containers) {
        const auto ceiling = int64Value(container, "CapacityCeiling");
        const auto free = int64Value(container, "CapacityFree");
        const auto volumes = container.find("Volumes");
        if (!ceiling || !free || volumes == container.end() || !isListOfDictionaries(*volumes)) {
            continue;
        }
        // Computed wide: tool figures are not trusted to keep 64-bit differences in range.
        __int128 inUse = 0;
        for (const Json& volume : *volumes) {
            inUse += int64Value(volume, "CapacityInUse").value_or(0);
        }
        const __int128 difference = static_cast<__int128>(*ceiling) - *free - inUse;
        const std::int64_t containerHidden =
            static_cast<std::int64_t>(std::clamp<__int128>(difference, 0, static_cast<__int128>(INT64_MAX)));
        if (!largestCeiling || *ceiling > *largestCeiling) {
            largestCeiling = ceiling;
            hidden = containerHidden;
        }
    }
    return hidden;
}

// MARK: - Capture

Task<std::optional<Bytes>> StorageDiagnostics::runToolData(std::filesystem::path executable,
                                                           std::vector<std::string> arguments, Clock* clock,
                                                           Executor* blockingPool) {
    Clock* timers = clock != nullptr ? clock : &Clock::current();
    Executor& pool = blockingPool != nullptr ? *blockingPool : ThreadPool::io();
    // The work is a named local: a lambda temporary inside the co_await expression is destroyed twice by
    // g++ 12.
    auto work = [executable = std::move(executable), arguments = std::move(arguments),
                 timers]() -> std::optional<Bytes> {
        std::unique_ptr<Subprocess> process;
        try {
            process = Subprocess::launch(executable, arguments);
        } catch (const std::exception& error) {
            diagnosticsLogger().error("[StorageDiagnostics] failed to launch " + executable.string() + ": " +
                                      describeError(error));
            return std::nullopt;
        }
        // A hanging tool must not hold the capture: SIGTERM at the delay, SIGKILL for one that ignores it.
        // The kill timer decides; the process's own escalation is only a late backstop should the clock never
        // get there.
        Subprocess* child = process.get();
        const auto terminateTimer = timers->scheduleAfter(kToolTerminationDelay, [child] {
            if (child->isRunning()) {
                child->terminate(kBackstopKillGrace);
            }
        });
        const auto killTimer = timers->scheduleAfter(kToolTerminationDelay + kToolKillGrace, [child] {
            if (child->isRunning()) {
                child->kill();
            }
        });
        std::optional<Bytes> output;
        try {
            output = child->readStandardOutput();
        } catch (const std::exception&) {
            output.reset();
        }
        try {
            child->waitForExit();
        } catch (const std::exception&) {
            // The destructor kills and reaps whatever is left.
        }
        // Once cancelled, neither timer runs or is running, so the process may go.
        timers->cancelTimer(terminateTimer);
        timers->cancelTimer(killTimer);
        return output;
    };
    std::optional<Bytes> output = co_await runBlocking(pool, std::move(work));
    co_return output;
}

Task<StorageDiagnostics> StorageDiagnostics::capture(double timeoutSeconds) {
    return capture(timeoutSeconds, Configuration{});
}

Task<StorageDiagnostics> StorageDiagnostics::capture(double timeoutSeconds, Configuration configuration) {
    if (configuration.homeFolder.empty()) {
        configuration.homeFolder = UserFolders::home();
    }
    if (configuration.clock == nullptr) {
        configuration.clock = &Clock::current();
    }
    Executor& pool = configuration.blockingPool != nullptr ? *configuration.blockingPool : ThreadPool::io();

    // statvfs may stall on a slow or network home folder, so it stays off the caller's executor.
    auto readCapacities = [home = configuration.homeFolder] {
        StorageDiagnostics figures;
        if (const auto volume = volumeStatistics(home)) {
            const std::uint64_t unit = fragmentSize(*volume);
            figures.totalBytes = blockBytes(volume->f_blocks, unit);
            // Linux holds nothing back for important use beyond what unprivileged users may not take, so the
            // figure the desktop shows is also the one available for important use.
            figures.headlineFreeBytes = blockBytes(volume->f_bavail, unit);
            figures.importantFreeBytes = blockBytes(volume->f_bavail, unit);
        }
        if (const auto stats = volumeStatistics(home)) {
            figures.realFreeBytes = blockBytes(stats->f_bavail, fragmentSize(*stats));
        }
        return figures;
    };
    StorageDiagnostics diagnostics = co_await runBlocking(pool, std::move(readCapacities));

    const double seconds =
        std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, kLongestTimeoutSeconds);
    Clock* clock = configuration.clock;
    const auto findings =
        co_await race(runProbes(std::move(configuration)), timeLimit(clock, secondsToDuration(seconds)));
    if (findings) {
        diagnostics.localSnapshotCount = findings->localSnapshotCount;
        diagnostics.containerHiddenBytes = findings->containerHiddenBytes;
    }
    co_return diagnostics;
}

} // namespace qv
