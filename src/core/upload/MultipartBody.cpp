/*
 * Builds a multipart/form-data upload body in a scratch file, copying the source in chunks so that
 * it is never held in memory whole. writeMultipartBody writes the form fields, the file part's
 * headers, the file's bytes and the closing boundary, in that order, and returns the scratch path.
 * The helpers choose content types, format one field and escape names. A source that cannot be
 * opened or read ends the call with an exception.
 */
#include "core/upload/MultipartBody.h"

#include "core/model/PathConverter.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Error.h"
#include "platform/base/FileDescriptor.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace qv {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::size_t kChunkSize = 1'048'576;

// The extension without its dot, as written.
std::string extensionOf(const std::filesystem::path& fileURL) {
    auto ext = fileURL.extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, since an empty one matches at every position
// and the loop would not end.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string fieldPart(const std::string& boundary, std::string_view name, std::string_view value) {
    std::string out;
    out.append("--").append(boundary).append(kCRLF);
    out.append("Content-Disposition: form-data; name=\"").append(escapedFormDataName(name)).append("\"");
    // The first CRLF ends the header line and the second is the blank line that separates headers
    // from the value.
    out.append(kCRLF).append(kCRLF);
    out.append(value).append(kCRLF);
    return out;
}

} // namespace

std::string contentTypeFor(const std::filesystem::path& fileURL) {
    const auto ext = asciiLowercased(extensionOf(fileURL));
    if (ext == "mp4" || ext == "m4s") {
        return "video/mp4";
    }
    if (ext == "m4a") {
        return "audio/mp4";
    }
    if (ext == "m3u8") {
        return "application/x-mpegURL";
    }
    if (ext == "json") {
        return "application/json";
    }
    if (ext == "csv") {
        return "text/csv";
    }
    return "application/octet-stream";
}

// Stricter than contentTypeFor: the extension is compared as written and m4s is not listed, so
// "a.MP4" and "a.m4s" give application/octet-stream here but video/mp4 there.
std::string presignedContentTypeFor(const std::filesystem::path& fileURL) {
    const auto ext = extensionOf(fileURL);
    if (ext == "mp4") {
        return "video/mp4";
    }
    if (ext == "m4a") {
        return "audio/mp4";
    }
    return "application/octet-stream";
}

// A raw quote or line break would end the quoted name or its header line early. A percent sign
// passes unchanged, so a quote and a literal "%22" come out the same.
std::string escapedFormDataName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        case '"':
            out += "%22";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::filesystem::path writeMultipartBody(const UploadScratchDirectory& directory,
                                         const MultipartBodyInput& input) {
    auto scratch = directory.createFile();
    const std::string fileName = input.fileURL.filename().string();
    const std::string contentType = contentTypeFor(input.fileURL);
    const std::string& b = input.boundary;

    std::string head;
    for (const auto& [name, value] : input.fields) {
        // Only the "key" field has its placeholder filled in: "rec/${filename}" for a file named
        // 3.m4s becomes "rec/3.m4s".
        head += fieldPart(b, name, name == "key" ? replacingAll(value, "${filename}", fileName) : value);
    }
    head += fieldPart(b, "Content-Type", contentType);
    const auto metadataValue = [&](const std::string& suffix) {
        // The upload time comes from its own input field, even if the metadata map has an entry of
        // that name; other suffixes missing from the map are sent with an empty value.
        if (suffix == "uploaded-at") {
            return input.uploadedAt;
        }
        auto it = input.metadata.find(suffix);
        return it == input.metadata.end() ? std::string() : it->second;
    };
    for (const std::string suffix : {"part-name", "fragment-start", "fragment-duration", "uploaded-at"}) {
        const std::string name = "x-amz-meta-" + suffix;
        // A field already written by the loop above wins, so no metadata name is sent twice.
        if (!input.fields.contains(name)) {
            head += fieldPart(b, name, metadataValue(suffix));
        }
    }
    // The file part comes after all the fields because S3 form uploads ignore fields that follow
    // the file.
    head.append("--").append(b).append(kCRLF);
    head.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
        .append(escapedFormDataName(fileName))
        .append("\"")
        .append(kCRLF);
    head.append("Content-Type: ").append(contentType).append(kCRLF).append(kCRLF);
    scratch.write(head);

    const std::string source = PathConverter::normalizedPath(input.fileURL.string());
    const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        throw posixError(errno, "open " + source);
    }
    std::vector<char> buffer(kChunkSize);
    while (true) {
        const auto got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before it delivered data, so repeating it loses
            // nothing.
            if (errno == EINTR) {
                continue;
            }
            throw posixError(errno, "read " + source);
        }
        if (got == 0) {
            break;
        }
        // A read may return less than a full buffer before the end of the file; only the bytes
        // received are written, and only a count of 0 ends the loop.
        scratch.write(buffer.data(), static_cast<std::size_t>(got));
    }

    std::string tail;
    // The leading CRLF belongs to the boundary, not to the file's content, and the two dashes
    // after the boundary mark the end of the body.
    tail.append(kCRLF).append("--").append(b).append("--").append(kCRLF);
    scratch.write(tail);
    scratch.close();
    return scratch.path();
}

} // namespace qv
