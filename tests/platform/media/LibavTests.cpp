#include "platform/media/Libav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using ::testing::HasSubstr;

std::array<const char*, kLibavLibraryCount> withLibrary(LibavLibrary library, const char* soname) {
    auto sonames = kLibavSonames;
    sonames[static_cast<std::size_t>(library)] = soname;
    return sonames;
}

// What cannot be loaded is named, so a person reading the error knows what to install; nothing is left null.
TEST(Libav, TheErrorNamesTheLibraryOrFunctionThatIsMissing) {
    struct Case {
        LibavLibrary library;
        const char* soname;
        const char* named;
    };
    const Case cases[] = {
        {LibavLibrary::avutil, "libavutil.so.0-missing", "libavutil.so.0-missing"},
        {LibavLibrary::avcodec, "libavcodec.so.0-missing", "libavcodec.so.0-missing"},
        {LibavLibrary::avformat, "libavformat.so.0-missing", "libavformat.so.0-missing"},
        // A library that opens but is not the one expected lacks its functions.
        {LibavLibrary::swresample, kLibavSonames[0], "swr_alloc_set_opts2"},
        {LibavLibrary::swscale, kLibavSonames[0], "sws_freeContext"},
    };
    for (const auto& c : cases) {
        const auto opened = Libav::open(withLibrary(c.library, c.soname));
        ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << c.soname;
        EXPECT_THAT(std::get<std::string>(opened), HasSubstr(c.named));
    }
}

// A preview's scaler opens libswscale and libavutil alone: the codecs may be missing.
TEST(Libav, TheScalerNeedsNoCodecs) {
    auto sonames = withLibrary(LibavLibrary::avcodec, "libavcodec.so.0-missing");
    sonames[static_cast<std::size_t>(LibavLibrary::avformat)] = "libavformat.so.0-missing";
    sonames[static_cast<std::size_t>(LibavLibrary::swresample)] = "libswresample.so.0-missing";
    const auto opened = Libswscale::open(sonames);
    ASSERT_TRUE(std::holds_alternative<Libswscale>(opened)) << std::get<std::string>(opened);
    EXPECT_NE(std::get<Libswscale>(opened).sws_getContext, nullptr);
    EXPECT_TRUE(std::holds_alternative<std::string>(Libav::open(sonames)));
}

// The libraries the program was built against load, and a call through the table reaches them.
TEST(Libav, TheInstalledLibrariesLoad) {
    const Libav* av = Libav::load();
    ASSERT_NE(av, nullptr) << Libav::loadError();
    EXPECT_EQ(Libav::loadError(), "");
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av->av_strerror(AVERROR(EINVAL), text, sizeof text);
    EXPECT_STREQ(text, "Invalid argument");
    EXPECT_NE(av->avcodec_find_encoder(AV_CODEC_ID_AAC), nullptr);
}

} // namespace
} // namespace qv
