/*
 * Checks the multipart form body written for an upload and the content types chosen from file
 * names. The body tests put a source file in a temporary directory, build an input with a fixed
 * boundary and upload time, let writeMultipartBody write the body to a file of its own, and read
 * that file back. With boundary and time fixed, whole bodies can be compared byte for byte, so
 * field order and line breaks count as much as values. The content type test works on names alone
 * and needs no files.
 */
#include "core/upload/MultipartBody.h"

#include "platform/base/Error.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace qv {
namespace {

// Binary mode keeps zero bytes and CR LF pairs as they are on disk. A file that cannot be opened
// reads as an empty string.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before a body is built from it. Empty bytes still create the file.
void writeAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// One plain field as it must appear in the body. The file part is spelled out in the tests
// instead, because it also carries a filename and its own Content-Type.
std::string field(const std::string& boundary, const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

class MultipartBodyTest : public ::testing::Test {
protected:
    TempDir temp{"qv-multipart"};
    // Must be declared after temp: members are initialised in declaration order, and this path is
    // built from temp.
    UploadScratchDirectory scratch{temp / "cache" / "quorvia-uploads"};
    const std::string boundary = "Boundary-00000000-0000-0000-0000-000000000001";

    MultipartBodyInput input(const std::filesystem::path& file) {
        MultipartBodyInput in;
        in.fileURL = file;
        in.boundary = boundary;
        in.uploadedAt = "2024-05-01T10:20:30Z";
        return in;
    }
};

TEST_F(MultipartBodyTest, WritesTheExactBodyIntoAPrivateScratchFile) {
    const auto file = temp / "screen-3.m4s";
    // The explicit length 10 is needed because the first byte is zero, where a plain C string
    // would end. The content closes with CR LF and two dashes, like the start of a boundary line,
    // and must still be copied unchanged.
    writeAll(file, std::string("\x00\x01moof\r\n--", 10));
    auto in = input(file);
    in.fields = {{"policy", "P"}, {"key", "recordings/r1/${filename}"}, {"X-Amz-Signature", "S"}};
    in.metadata = {{"part-name", "screen-3.m4s"},
                   {"fragment-start", "4.0"},
                   {"fragment-duration", "2.0"},
                   {"uuid", "ignored"}};

    const auto body = writeMultipartBody(scratch, in);

    // Policy fields come first in byte order, capitals before small letters, whatever order they
    // were given in. The file part comes last, since S3 form uploads ignore fields that follow it.
    // The uuid entry of the metadata is not sent.
    const std::string expected =
        field(boundary, "X-Amz-Signature", "S") + field(boundary, "key", "recordings/r1/screen-3.m4s") +
        field(boundary, "policy", "P") + field(boundary, "Content-Type", "video/mp4") +
        field(boundary, "x-amz-meta-part-name", "screen-3.m4s") +
        field(boundary, "x-amz-meta-fragment-start", "4.0") +
        field(boundary, "x-amz-meta-fragment-duration", "2.0") +
        field(boundary, "x-amz-meta-uploaded-at", "2024-05-01T10:20:30Z") + "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"screen-3.m4s\"\r\nContent-Type: "
        "video/mp4\r\n\r\n" +
        std::string("\x00\x01moof\r\n--", 10) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(readAll(body), expected);
    EXPECT_EQ(body.parent_path(), scratch.path());
    EXPECT_EQ(body.filename().string().rfind("upload-", 0), 0u);
    EXPECT_EQ(body.extension(), ".dat");
    struct stat fileStat {};
    struct stat dirStat {};
    ASSERT_EQ(::stat(body.c_str(), &fileStat), 0);
    ASSERT_EQ(::stat(scratch.path().c_str(), &dirStat), 0);
    EXPECT_EQ(fileStat.st_mode & 0777, 0600u);
    EXPECT_EQ(dirStat.st_mode & 0777, 0700u);
}

TEST_F(MultipartBodyTest, PolicyFieldsWinOverGeneratedMetadataAndContentTypeIsAlwaysAdded) {
    const auto file = temp / "final-screen.json";
    writeAll(file, "");
    auto in = input(file);
    // The policy's Content-Type does not replace the generated one, so the field appears twice.
    // Its x-amz-meta-uploaded-at does: only T is written, not the time from the input.
    in.fields = {{"Content-Type", "application/json"},
                 {"key", "${filename}/${filename}"},
                 {"x-amz-meta-uploaded-at", "T"}};
    // The fragment entries are left out here, and their fields are still written, with empty
    // values.
    in.metadata = {{"part-name", "final-screen.json"}};

    const auto body = readAll(writeMultipartBody(scratch, in));

    const std::string expected =
        field(boundary, "Content-Type", "application/json") +
        field(boundary, "key", "final-screen.json/final-screen.json") +
        field(boundary, "x-amz-meta-uploaded-at", "T") + field(boundary, "Content-Type", "application/json") +
        field(boundary, "x-amz-meta-part-name", "final-screen.json") +
        field(boundary, "x-amz-meta-fragment-start", "") +
        field(boundary, "x-amz-meta-fragment-duration", "") + "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"final-screen.json\"\r\nContent-Type: "
        "application/json\r\n\r\n\r\n--" +
        boundary + "--\r\n";
    EXPECT_EQ(body, expected);
}

TEST_F(MultipartBodyTest, NamesCannotBreakOutOfTheirHeader) {
    // POSIX allows quotes and line breaks in a file name, so such a file can really exist. In the
    // header they become %22, %0D and %0A, while the extension still selects text/csv.
    const auto file = temp / "a\"b\r\nX: y.csv";
    writeAll(file, "x");
    auto in = input(file);
    in.fields = {{"evil\"\r\nContent-Type: text/html", "v"}};

    const auto body = readAll(writeMultipartBody(scratch, in));

    EXPECT_NE(body.find("name=\"evil%22%0D%0AContent-Type: text/html\"\r\n"), std::string::npos);
    EXPECT_NE(body.find("filename=\"a%22b%0D%0AX: y.csv\"\r\nContent-Type: text/csv\r\n"), std::string::npos);
    EXPECT_EQ(body.find("\r\nX: y.csv"), std::string::npos);
    EXPECT_EQ(escapedFormDataName("plain-name.m4s"), "plain-name.m4s");
}

TEST_F(MultipartBodyTest, ReadsTheSourceThroughItsNormalisedPathAndFailsWhenItIsGone) {
    const auto file = temp / "camera 1.m4s";
    // Seven bytes over three MiB, so a copy made in blocks of a round size must also carry over a
    // short last one.
    writeAll(file, std::string(3 * 1'048'576 + 7, 'z'));
    auto in = input(std::filesystem::path("file://" + (temp / "camera%201.m4s").string()));
    const auto body = readAll(writeMultipartBody(scratch, in));
    EXPECT_NE(body.find(std::string(3 * 1'048'576 + 7, 'z') + "\r\n--" + boundary + "--\r\n"),
              std::string::npos);

    EXPECT_THROW(writeMultipartBody(scratch, input(temp / "missing.m4s")), Error);
}

TEST(ContentTypeTest, MultipartAndPresignedRulesDiffer) {
    struct Case {
        const char* file;
        const char* multipart;
        const char* presigned;
    };
    // The multipart rule ignores case and the presigned one does not: a.MP4 is video/mp4 for the
    // first and application/octet-stream for the second. Segments, playlists, markers and CSV
    // files also get the general type when presigned.
    for (const Case& c :
         {Case{"a.mp4", "video/mp4", "video/mp4"}, Case{"a.MP4", "video/mp4", "application/octet-stream"},
          Case{"a.m4s", "video/mp4", "application/octet-stream"}, Case{"a.m4a", "audio/mp4", "audio/mp4"},
          Case{"a.m3u8", "application/x-mpegURL", "application/octet-stream"},
          Case{"final-audio.json", "application/json", "application/octet-stream"},
          Case{"mouse_activity.csv", "text/csv", "application/octet-stream"},
          Case{"noextension", "application/octet-stream", "application/octet-stream"}}) {
        EXPECT_EQ(contentTypeFor(c.file), c.multipart) << c.file;
        EXPECT_EQ(presignedContentTypeFor(c.file), c.presigned) << c.file;
    }
}

} // namespace
} // namespace qv
