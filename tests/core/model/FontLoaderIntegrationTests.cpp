/*
 * Runs FontLoader end to end against a loopback HTTP server, local files and the machine's
 * fontconfig. The fixture copies one system font and hands its bytes to the server, so successful
 * downloads all give the same PostScript name. Request counts per path then show whether an answer
 * came from the network or from the loader's table. The loader's options are process-wide: the
 * fixture sets them before each test and resets them afterwards, and a test that needs others
 * replaces them before its first load.
 */
#include "core/model/CaptionAnimationExamples.h"
#include "core/model/CaptionTrack.h"
#include "core/model/FontLoader.h"

#include "platform/async/SyncWait.h"
#include "platform/base/AtomicFile.h"
#include "platform/net/HttpTypes.h"
#include "support/TempDir.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Kind = FontLoader::FontLoadError::Kind;

// A font that every machine with this project's fontconfig set-up has; copied at test time, never committed.
const fs::path kSystemFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// This is the PostScript name, without a space; the family name used further down is "DejaVu
// Sans".
constexpr std::string_view kFontPostScriptName = "DejaVuSans";

// Serves stylesheets and font files on loopback and counts the requests per path.
class FontServer {
public:
    explicit FontServer(Bytes font) : font_(std::move(font)) {
        // One request per connection, so stopping the server does not wait for idle keep-alive connections.
        server_.set_keep_alive_max_count(1);
        // Binding comes first because it yields the port that base() puts into stylesheets; the
        // handler is also in place before the thread starts to listen.
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // The handler runs on the server's threads while the tests read the counts from
                // their own, hence the mutex. The inner block releases it before the reply is
                // built. The path excludes the query, so "/fonts/one.ttf?test=X" counts as
                // "/fonts/one.ttf".
                std::lock_guard lock(mutex_);
                ++hits_[request.path];
            }
            handle(request, response);
        });
        // The constructor waits below until the listen loop runs, so that stop() in the destructor
        // has a running loop to end.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FontServer() {
        // stop() makes listen_after_bind() return, which lets join() finish. The join must come
        // before the members are destroyed, because the thread still uses server_.
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Same server under a second host name. The fixture declares "localhost" as the stylesheet
    // host, so addresses built here are read as stylesheets, while those from base() are fetched
    // as font files.
    std::string stylesheetBase() const { return "http://localhost:" + std::to_string(port_); }
    int hits(const std::string& path) const {
        std::lock_guard lock(mutex_);
        // Looks up without inserting, so a path that was never requested gives 0 and leaves the
        // map unchanged.
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }
    int totalHits() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [path, count] : hits_)
            total += count;
        return total;
    }

private:
    // Reads only font_ and port_, which do not change once the thread has started, so no lock is
    // needed here.
    void handle(const httplib::Request& request, httplib::Response& response) {
        const std::string& path = request.path;
        const std::string fontBody(font_.begin(), font_.end());
        if (path == "/css2") {
            // A TrueType file listed before a WOFF2 file: the WOFF2 one wins because formats are tried in
            // order.
            response.set_content("@font-face { font-family: 'Test'; src: url(" + base() +
                                     "/fonts/first.ttf) format('truetype'); }\n"
                                     "@font-face { font-family: 'Test'; src: url(" +
                                     base() + "/fonts/second.woff2) format('woff2'); }\n",
                                 "text/css");
        } else if (path == "/quoted.css") {
            response.set_content("src: url(\"" + base() + "/fonts/second.woff2\") format('woff2');",
                                 "text/css");
        } else if (path == "/remote.css") {
            response.set_content("src: url(http://fonts.example.com/f.woff2);", "text/css");
        } else if (path == "/ftp.css") {
            response.set_content("src: url(ftp://127.0.0.1/f.ttf);", "text/css");
        } else if (path == "/binary.css") {
            response.set_content(std::string("url(\xff\xfe.ttf)"), "text/css");
        } else if (path == "/none.css") {
            response.set_content("src: local('Test'), url(" + base() + "/fonts/f.eot);", "text/css");
        } else if (path.starts_with("/fonts/")) {
            // The same TrueType bytes answer every name under /fonts/, so an address ending in
            // .woff2 or .otf also yields a loadable font.
            response.set_content(fontBody, "font/ttf");
        } else if (path == "/error-page.ttf") {
            // The status stays a success, so only a check of the content can reject this reply.
            response.set_content("<html><body>Service unavailable</body></html>", "text/html");
        } else if (path == "/not-found.ttf") {
            response.status = 404;
            response.set_content(fontBody, "font/ttf"); // a valid font, but not a success reply
        } else {
            response.status = 404;
        }
    }

    Bytes font_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, int> hits_;
};

// A loopback port where nothing listens: bound to find a free one, then closed again.
int closedPort() {
    // Port 0 asks the kernel for a free port, and getsockname() reads back which one it chose.
    // listen() is never called, and the socket is closed before the port is used, so a connection
    // attempt is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    // The kernel stores the port in network byte order; it must be converted before it goes into a
    // URL.
    return ntohs(address.sin_port);
}

// Fonts fontconfig knows from the loader's private folder of registered files.
int registeredCopies() {
    // An empty pattern matches every font, and the object set limits the result to file names. The
    // null configuration means fontconfig's current one, which is where registered files show up.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    int count = 0;
    for (int i = 0; set && i < set->nfont; ++i) {
        // The string returned here belongs to the pattern inside the set, so it is not freed
        // separately and is used only before the set is destroyed.
        FcChar8* file = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
            std::string(reinterpret_cast<const char*>(file)).find("/quorvia-fonts-") != std::string::npos)
            ++count;
    }
    if (set)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return count;
}

// Releases fontconfig's process-wide state once every test has run, so the leak checker of sanitizer builds
// sees the registered fonts freed rather than still referenced through fontconfig's internal offsets.
class FontconfigEnvironment : public ::testing::Environment {
public:
    void TearDown() override { FcFini(); }
};
// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] const auto* const kFontconfigEnvironment =
    ::testing::AddGlobalTestEnvironment(new FontconfigEnvironment);

// Only FontLoadError is caught, so an exception of another type leaves this function and fails the
// test by itself. If nothing is thrown, the test is already marked as failed and the returned kind
// is just a filler.
Kind kindOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const FontLoader::FontLoadError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no FontLoadError";
    return Kind::unsupportedFormat;
}

class FontLoaderIntegrationTests : public ::testing::Test {
protected:
    // Reports a missing font in plain words before a fixture constructor tries to copy it.
    static void SetUpTestSuite() { ASSERT_TRUE(fs::exists(kSystemFont)) << "the DejaVu fonts are needed"; }

    FontLoaderIntegrationTests() {
        // The copy gives the local-file test a path of its own, and the bytes read from it are
        // what the server sends.
        fs::copy_file(kSystemFont, temp_ / "Font.ttf");
        font_ = readFile(temp_ / "Font.ttf");
        server_ = std::make_unique<FontServer>(font_);
        FontLoader::Options options;
        // Given without a port, yet it has to match stylesheet addresses that carry the server's
        // port.
        options.webFontStylesheetHost = "localhost";
        options.allowLoopbackHttp = true;
        FontLoader::setOptions(options);
    }
    // Restores the defaults so that no later test inherits the loopback exception. The members go
    // after this body in reverse order: the server stops first and the folder is removed last.
    ~FontLoaderIntegrationTests() override { FontLoader::setOptions({}); }

    // Every test uses its own sources: the loader's table lives for the whole process.
    std::string unique(std::string_view path) const {
        // Adds the test's name as a query, for example
        // "/fonts/big.ttf?test=OversizedDownloadsAreRefused". The loader sees a new source, while
        // the server still counts the plain path.
        return server_->base() + std::string(path) +
               "?test=" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    TempDir temp_{"qv-fonts"};
    Bytes font_;
    std::unique_ptr<FontServer> server_;
};

TEST_F(FontLoaderIntegrationTests, StylesheetPrefersTheFirstFormatAndCachesByStylesheetUrl) {
    const std::string stylesheet = server_->stylesheetBase() + "/css2?family=Inter:wght@700";
    const std::string name = syncWait(FontLoader::loadFont(stylesheet));
    EXPECT_EQ(name, kFontPostScriptName);
    EXPECT_EQ(server_->hits("/css2"), 1);
    // The WOFF2 file is fetched although the stylesheet lists it second, and the TrueType file is
    // not requested at all.
    EXPECT_EQ(server_->hits("/fonts/second.woff2"), 1);
    EXPECT_EQ(server_->hits("/fonts/first.ttf"), 0);
    // The table's key is the stylesheet address that the caller passed, not the address of the
    // font file found inside it.
    EXPECT_EQ(FontLoader::loadedFont(stylesheet), name);

    // A second load is answered from the table without any fetch.
    EXPECT_EQ(syncWait(FontLoader::loadFont(stylesheet)), name);
    // One stylesheet and one font file, both from the first load; another fetch would raise the
    // total.
    EXPECT_EQ(server_->totalHits(), 2);
}

TEST_F(FontLoaderIntegrationTests, OneFontUnderTwoKeysHasOneName) {
    const std::string first = unique("/fonts/one.ttf");
    const std::string second = unique("/fonts/two.otf");
    EXPECT_EQ(syncWait(FontLoader::loadFont(first)), kFontPostScriptName);
    EXPECT_EQ(syncWait(FontLoader::loadFont(second)), kFontPostScriptName);
    EXPECT_EQ(FontLoader::loadedFont(first), kFontPostScriptName);
    EXPECT_EQ(FontLoader::loadedFont(second), kFontPostScriptName);
    // A third key for the same font, this time from memory. The count below looks at the whole
    // process, so neither these three registrations nor loads by earlier tests may add a second
    // file.
    EXPECT_EQ(FontLoader::registerFont(font_, "bytes-key"), kFontPostScriptName);
    EXPECT_TRUE(FontLoader::isFontAvailable(std::string(kFontPostScriptName)));
    // The bytes were registered with fontconfig once, from the loader's private copy.
    EXPECT_EQ(registeredCopies(), 1);

    // Takes the font's name, not a source, and drops each key that leads to it: the address and
    // "bytes-key" are both gone afterwards.
    FontLoader::forgetFont(std::string(kFontPostScriptName));
    EXPECT_FALSE(FontLoader::loadedFont(first).has_value());
    EXPECT_FALSE(FontLoader::loadedFont("bytes-key").has_value());
    // Forgotten, not unregistered: the next load fetches again and gets the same name.
    EXPECT_EQ(syncWait(FontLoader::loadFont(first)), kFontPostScriptName);
    // One fetch before forgetting and one after it; an entry left in the table would have kept
    // this at 1.
    EXPECT_EQ(server_->hits("/fonts/one.ttf"), 2);
}

TEST_F(FontLoaderIntegrationTests, DownloadsAreCheckedBeforeRegistering) {
    struct Row {
        std::string source;
        Kind expected;
    };
    // The kinds depend on where the problem sits. An unusable address passed in as the source
    // gives invalidURL, while an unusable address found inside a stylesheet gives downloadFailed.
    // Bytes that arrive with a success status but are no font give registrationFailed.
    const std::vector<Row> rows = {
        {unique("/error-page.ttf"), Kind::registrationFailed},             // an HTML page is no font
        {unique("/not-found.ttf"), Kind::downloadFailed},                  // font bytes, but a 404
        {server_->stylesheetBase() + "/quoted.css", Kind::downloadFailed}, // url("...") is no match
        {server_->stylesheetBase() + "/none.css", Kind::downloadFailed},   // no url() of the four formats
        {server_->stylesheetBase() + "/binary.css", Kind::downloadFailed}, // not UTF-8
        {server_->stylesheetBase() + "/remote.css", Kind::downloadFailed}, // plain http to another host
        {server_->stylesheetBase() + "/ftp.css", Kind::downloadFailed},    // a scheme that is never fetched
        {"https://", Kind::invalidURL},
        {"http://exa mple.com/f.ttf", Kind::invalidURL},
        {"http://fonts.example.com/f.ttf", Kind::invalidURL}, // plain http off loopback
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kindOf([&] { syncWait(FontLoader::loadFont(row.source)); }), row.expected) << row.source;
        // A failed load must leave no entry, or a later load of the same source would be answered
        // from the table.
        EXPECT_FALSE(FontLoader::loadedFont(row.source).has_value()) << row.source;
    }
    // The page was downloaded once, so the rejection came from its content; the zero below shows
    // that the quoted address was never followed.
    EXPECT_EQ(server_->hits("/error-page.ttf"), 1);
    EXPECT_EQ(server_->hits("/fonts/second.woff2"), 0);
}

TEST_F(FontLoaderIntegrationTests, OversizedDownloadsAreRefused) {
    // Starts from the current options so that the stylesheet host and the loopback permission stay
    // set. Otherwise the load would fail with invalidURL before the size mattered.
    auto options = FontLoader::options();
    // One byte less than the file, the smallest excess that must be refused.
    options.maxDownloadBytes = font_.size() - 1;
    FontLoader::setOptions(options);
    EXPECT_EQ(kindOf([&] { syncWait(FontLoader::loadFont(unique("/fonts/big.ttf"))); }),
              Kind::downloadFailed);
}

TEST_F(FontLoaderIntegrationTests, PlainHttpNeedsTheLoopbackOption) {
    FontLoader::Options options;
    options.webFontStylesheetHost = "localhost";
    FontLoader::setOptions(options); // https only, the default
    EXPECT_EQ(kindOf([&] { syncWait(FontLoader::loadFont(unique("/fonts/plain.ttf"))); }), Kind::invalidURL);
    EXPECT_EQ(kindOf([&] { syncWait(FontLoader::loadFont(server_->stylesheetBase() + "/css2?x=1")); }),
              Kind::invalidURL);
    // Both refusals happen before any connection is made.
    EXPECT_EQ(server_->totalHits(), 0);
}

TEST_F(FontLoaderIntegrationTests, TransportErrorsPassThroughUnchanged) {
    const int port = closedPort();
    const std::string source = "http://127.0.0.1:" + std::to_string(port) + "/f.ttf";
    try {
        // A refused connection must arrive with its own domain and code. The FontLoadError handler
        // comes first so that a wrapped error is reported as a failure.
        syncWait(FontLoader::loadFont(source));
        ADD_FAILURE() << "no error";
    } catch (const FontLoader::FontLoadError& error) {
        ADD_FAILURE() << "unexpected " << error.description();
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), URLError::kDomain);
        EXPECT_EQ(error.code(), URLError::cannotConnectToHost);
    }
}

TEST_F(FontLoaderIntegrationTests, LocalFilesAndInstalledNames) {
    const fs::path file = temp_ / "Font.ttf";
    EXPECT_EQ(syncWait(FontLoader::loadFont(file.string())), kFontPostScriptName);
    EXPECT_EQ(syncWait(FontLoader::loadFont("file://" + file.string())), kFontPostScriptName);
    EXPECT_EQ(FontLoader::loadedFont(file.string()), kFontPostScriptName);

    EXPECT_THROW(syncWait(FontLoader::loadFont((temp_ / "missing.ttf").string())), Error);
    // The hex escape ends at "n", which is no hex digit, so the address holds one control
    // character and is refused as a URL.
    EXPECT_EQ(kindOf([] { syncWait(FontLoader::loadFont("file:///tmp/bad\x01name.ttf")); }),
              Kind::invalidURL);

    // An installed family comes back unchanged and adds no entry.
    EXPECT_EQ(syncWait(FontLoader::loadFont("DejaVu Sans")), "DejaVu Sans");
    EXPECT_FALSE(FontLoader::loadedFont("DejaVu Sans").has_value());
    // Fontconfig would answer any name with some font; an unknown name is not taken as installed.
    EXPECT_FALSE(FontLoader::isFontAvailable("No Such Face 4711"));
    // An unknown name does not throw: the caller gets the fallback font's name, and the table
    // stays without an entry so the fallback is not remembered for it.
    EXPECT_EQ(syncWait(FontLoader::loadFont("No Such Face 4711")), FontLoader::kFallbackFontName);
    EXPECT_FALSE(FontLoader::loadedFont("No Such Face 4711").has_value());

    const auto families = FontLoader::availableFontFamilies();
    EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
    EXPECT_NE(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end());
}

TEST_F(FontLoaderIntegrationTests, RegisteringBytesThatAreNoFont) {
    EXPECT_EQ(kindOf([] { FontLoader::registerFont(toBytes("not a font"), "junk"); }),
              Kind::registrationFailed);
    EXPECT_EQ(kindOf([] { FontLoader::registerFont({}, "empty"); }), Kind::registrationFailed);
    // Sixty-four bytes hold the 12-byte header and three whole 16-byte table records (12 + 48 =
    // 60), so the data starts like a real font but lacks its tables.
    Bytes truncated(font_.begin(), font_.begin() + 64);
    EXPECT_EQ(kindOf([&] { FontLoader::registerFont(truncated, "truncated"); }), Kind::registrationFailed);
    EXPECT_FALSE(FontLoader::loadedFont("junk").has_value());
}

TEST_F(FontLoaderIntegrationTests, CaptionStyleFallsBackToItsFontNameAfterAFailure) {
    CaptionStyle style;
    style.fontName = "Fallback Face";
    // The download succeeds but is an HTML page, so the load fails with registrationFailed, the
    // word expected in the printed line.
    style.fontSource = unique("/error-page.ttf");
    ::testing::internal::CaptureStdout();
    // The style catches the loader's error, prints it and returns its own fontName, so a caller
    // sees no exception.
    EXPECT_EQ(syncWait(style.loadFont()), "Fallback Face");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Failed to load custom font from " + *style.fontSource + ": registrationFailed\n");
    EXPECT_EQ(style._loadedFontName, "Fallback Face");

    CaptionStyle remote;
    remote.fontSource = unique("/fonts/caption.ttf");
    // On success the font's own name is returned and stored, not the style's fontName.
    EXPECT_EQ(syncWait(remote.loadFont()), kFontPostScriptName);
    EXPECT_EQ(remote._loadedFontName, kFontPostScriptName);
}

TEST_F(FontLoaderIntegrationTests, KaraokeExampleFallsBackWhenTheFontServiceIsUnreachable) {
    // Point the web-font service at a loopback port where nothing listens: no real network is touched.
    const int port = closedPort();
    FontLoader::Options options;
    // The port is part of the host here, because the example builds its address from this text.
    // Plain http stays forbidden, but the address is https, so the load gets as far as connecting.
    options.webFontStylesheetHost = "127.0.0.1:" + std::to_string(port);
    FontLoader::setOptions(options);

    // Must come after setOptions(), since the example takes the host from the options when it is
    // built. The caption is copied, so it outlives the temporary example.
    auto line = CaptionAnimationExamples::karaokeExample().captions.at(0);
    EXPECT_EQ(*line.style.fontSource,
              "https://127.0.0.1:" + std::to_string(port) + "/css2?family=Inter:wght@700");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(syncWait(line.style.loadFont()), "SF Pro Display");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Only the start is compared, because the rest of the line depends on how the connection
    // failed.
    EXPECT_TRUE(printed.starts_with("Failed to load custom font from " + *line.style.fontSource + ": "))
        << printed;
}

} // namespace
} // namespace qv
