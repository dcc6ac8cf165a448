/*
 * Declares a table of function pointers through which the program calls libarchive without linking
 * to it. One macro list names the functions and is expanded twice: here into the pointer members
 * of Libarchive, and in open() into a lookup for each of them. Callers go through libarchive(),
 * which gives the filled table or throws, so they need no null check on a member. The libarchive
 * headers are needed only at build time, for the types and constants.
 */
#pragma once

// libarchive's functions, looked up when an update is first unpacked rather than linked into the program:
// libarchive and the compression libraries under it are needed by nothing before that. A call goes through
// the table, `libarchive().archive_read_new()`; add a function the code calls to the list below.

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <variant>

namespace qv {

// Each entry must be a function that the two libarchive headers declare and the loaded library
// exports. The table is all or nothing: if a single name cannot be resolved, open() returns an
// error and none of the functions can be used, so an entry that the library lacks disables the
// rest as well. Entries carry no separator, because each macro passed as X supplies its own
// complete statement. Every line but the last needs its trailing backslash, or the list ends
// early.
#define QV_LIBARCHIVE_FUNCTIONS(X)                                                                           \
    X(archive_entry_filetype)                                                                                \
    X(archive_entry_hardlink)                                                                                \
    X(archive_entry_pathname)                                                                                \
    X(archive_entry_perm)                                                                                    \
    X(archive_entry_set_hardlink)                                                                            \
    X(archive_entry_set_pathname)                                                                            \
    X(archive_entry_set_perm)                                                                                \
    X(archive_entry_size)                                                                                    \
    X(archive_entry_size_is_set)                                                                             \
    X(archive_entry_symlink)                                                                                 \
    X(archive_error_string)                                                                                  \
    X(archive_read_data_block)                                                                               \
    X(archive_read_free)                                                                                     \
    X(archive_read_new)                                                                                      \
    X(archive_read_next_header)                                                                              \
    X(archive_read_open_filename)                                                                            \
    X(archive_read_support_filter_bzip2)                                                                     \
    X(archive_read_support_filter_compress)                                                                  \
    X(archive_read_support_filter_grzip)                                                                     \
    X(archive_read_support_filter_gzip)                                                                      \
    X(archive_read_support_filter_lrzip)                                                                     \
    X(archive_read_support_filter_lz4)                                                                       \
    X(archive_read_support_filter_lzip)                                                                      \
    X(archive_read_support_filter_lzma)                                                                      \
    X(archive_read_support_filter_lzop)                                                                      \
    X(archive_read_support_filter_xz)                                                                        \
    X(archive_read_support_filter_zstd)                                                                      \
    X(archive_read_support_format_tar)                                                                       \
    X(archive_read_support_format_zip)                                                                       \
    X(archive_write_close)                                                                                   \
    X(archive_write_data_block)                                                                              \
    X(archive_write_disk_new)                                                                                \
    X(archive_write_disk_set_options)                                                                        \
    X(archive_write_finish_entry)                                                                            \
    X(archive_write_free)                                                                                    \
    X(archive_write_header)

// Takes the pointer type from the library's own declaration, so a call through the table is
// type-checked like a direct one. For archive_read_new this gives a member archive_read_new of
// type pointer to a function returning struct archive*. The leading :: picks the global function
// and not the member of the same name, and decltype does not evaluate its operand, so no link-time
// reference to the symbol arises.
#define QV_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;

// A default-constructed table holds only null pointers and must not be called through; open()
// returns a table only once each member has been resolved. The struct is plain pointers, so
// copying it is cheap and a copy calls the same functions.
struct Libarchive {
    QV_LIBARCHIVE_FUNCTIONS(QV_LIBARCHIVE_MEMBER)

    static constexpr const char* kCategory = "UpdateArchive";
    // Static, like the other constant and open(), so that a template given only the type, as
    // loadedOrThrow<Libarchive>() is, can reach it without having a table.
    static constexpr const char* kLibraryName = "libarchive";
    /// Opens the library and looks every function up: the table, or why it cannot be had.
    static std::variant<Libarchive, std::string> open();
};

#undef QV_LIBARCHIVE_MEMBER

/// The table, opened on the first call from any thread; throws LibraryUnavailable when libarchive cannot be
/// loaded.
const Libarchive& libarchive();

} // namespace qv
