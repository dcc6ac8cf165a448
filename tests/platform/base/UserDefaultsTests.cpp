/*
 * Checks a typed key-value store and the JSON file behind it: which getters answer for which kind,
 * how values are encoded, and what happens when the file is damaged, too large or cannot be
 * written. A store is shared by everyone who opens the same path while it is held, so tests that
 * want to read from disk first let the store go out of scope and then open the path again. Many
 * tests also look at the raw file through readText, so that matching mistakes in writing and
 * reading cannot hide each other. LogCapture is created after the setup, just before the step
 * whose messages count.
 */
#include "platform/base/AtomicFile.h"
#include "platform/base/UserDefaults.h"
#include "platform/base/UserFolders.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    return toString(readFile(path));
}

// Lists folders as well as files, relative to dir. Directory iteration has no fixed order, so the
// result is sorted to make it comparable.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files.push_back(fs::relative(entry.path(), dir));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The typed getters of one value: which kinds answer.
struct Reads {
    // The order matters: readsOf and the table of cases fill these by position.
    bool asBool, asInteger, asDouble, asString, asData;
};

Reads readsOf(const UserDefaults& d) {
    return {d.boolValue("k").has_value(), d.integerValue("k").has_value(), d.doubleValue("k").has_value(),
            d.stringValue("k").has_value(), d.dataValue("k").has_value()};
}

TEST(UserDefaultsTest, KindsAreKeptApart) {
    struct Case {
        const char* name;
        DefaultsValue value;
        Reads reads;
    };
    const Case cases[] = {
        {"true", true, {true, false, false, false, false}},
        {"false", false, {true, false, false, false, false}},
        {"integer 1", 1, {false, true, true, false, false}}, // an integer widens to double, never to bool
        {"integer 0", 0, {false, true, true, false, false}},
        {"double 1.0", 1.0, {false, false, true, false, false}}, // a double is never read as an integer
        {"string", "true", {false, false, false, true, false}},
        {"data", Bytes{1, 2}, {false, false, false, false, true}},
    };
    // One store serves all cases, so each set() must replace the kind of the previous value along
    // with the value itself.
    auto defaults = UserDefaults::inMemory();
    for (const auto& c : cases) {
        defaults->set("k", c.value);
        auto r = readsOf(*defaults);
        EXPECT_EQ(r.asBool, c.reads.asBool) << c.name;
        EXPECT_EQ(r.asInteger, c.reads.asInteger) << c.name;
        EXPECT_EQ(r.asDouble, c.reads.asDouble) << c.name;
        EXPECT_EQ(r.asString, c.reads.asString) << c.name;
        EXPECT_EQ(r.asData, c.reads.asData) << c.name;
    }
    defaults->set("k", 15);
    EXPECT_EQ(defaults->doubleValue("k"), 15.0);
    defaults->remove("k");
    EXPECT_EQ(defaults->object("k"), std::nullopt);
    EXPECT_TRUE(readsOf(*defaults).asBool == false && defaults->keys().empty());
}

// Built afresh on each call, so the expected values do not depend on what the store did with the
// ones it was given.
DefaultsValue::Dictionary everyKind() {
    return {
        {"bool", true},
        {"int", std::int64_t{-42}},
        {"bigInt", std::numeric_limits<std::int64_t>::max()},
        {"wholeDouble", 15.0},
        {"double", 0.1},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"string", "caf\u00e9"},
        {"notUtf8", std::string("caf\xe9 \xff\xc3(")}, // Latin-1 bytes, a stray byte, a cut sequence
        {"overlong", std::string("\xc0\xaf")},
        {"data", Bytes{0, 255, 10}},
        {"emptyData", Bytes{}},
        {"array", DefaultsValue::Array{1, 1.0, true, "1", Bytes{1}, std::string("\xfe")}},
        {"dict", DefaultsValue::Dictionary{{"$data", "not data"}, {"nested", DefaultsValue::Dictionary{}}}},
        {"plainDict", DefaultsValue::Dictionary{{"a", false}, {"b", std::string("\x80")}}},
        {"$string", DefaultsValue::Dictionary{{"$string", "AP8K"}}}, // a dictionary, not a tagged text
    };
}

TEST(UserDefaultsTest, EveryKindSurvivesTheFile) {
    TempDir dir;
    auto file = dir / "Quorvia" / "build.tarsel.quorvia.dev.json";
    {
        auto defaults = UserDefaults::atPath(file);
        for (const auto& [key, value] : everyKind()) {
            defaults->set(key, value);
        }
    }
    // The first store was released at the end of the scope above, so these values come from the
    // file.
    auto reread = UserDefaults::atPath(file);
    for (const auto& [key, value] : everyKind()) {
        EXPECT_EQ(reread->object(key), value) << key;
    }
    // 15.0 must keep its fraction in the file. Written as a bare 15 it would come back as an
    // integer.
    EXPECT_EQ(reread->boolValue("wholeDouble"), std::nullopt);
    EXPECT_EQ(reread->integerValue("wholeDouble"), std::nullopt);
    // This dictionary has a "$data" key of its own and must not be mistaken for the tag that marks
    // data.
    EXPECT_EQ(reread->dataValue("dict"), std::nullopt);
    EXPECT_EQ(reread->stringValue("data"), std::nullopt);

    // The file is plain JSON with data as tagged base64.
    auto json = nlohmann::json::parse(readText(file));
    // The bytes 0, 255, 10 split into the 6-bit groups 0, 15, 60, 10, which base64 writes as A, P,
    // 8, K.
    EXPECT_EQ(json["data"], (nlohmann::json{{"$data", "AP8K"}}));
    EXPECT_EQ(json["bool"], true);
    EXPECT_TRUE(json["wholeDouble"].is_number_float());
    // Tagging applies to the single value that needs it: byte 0x80 becomes "gA==" while the
    // dictionary around it stays plain.
    EXPECT_EQ(json["plainDict"], (nlohmann::json{{"a", false}, {"b", {{"$string", "gA=="}}}}));
    // UTF-8 text is plain; only other bytes are tagged.
    EXPECT_EQ(json["string"], "caf\u00e9");
    // C0 AF is a two-byte form of "/", which UTF-8 forbids because one byte is enough. The text
    // therefore counts as other bytes and is tagged.
    EXPECT_EQ(json["overlong"], (nlohmann::json{{"$string", "wK8="}}));
    // Readable and writable by the owner only (0600). The mask drops the bits outside the ordinary
    // permissions.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UserDefaultsTest, OneStorePerFile) {
    TempDir dir;
    auto a = UserDefaults::atPath(dir / "x.json");
    // The folder "sub" does not exist, so the two spellings meet only if the path is normalised
    // without needing it on disk.
    auto b = UserDefaults::atPath(dir / "sub" / ".." / "x.json");
    EXPECT_EQ(a.get(), b.get());
    a->set("k", 1);
    EXPECT_EQ(b->integerValue("k"), 1);
}

TEST(UserDefaultsTest, RemoveAllEmptiesTheStoreAndItsFile) {
    TempDir dir;
    const fs::path file = dir / "all.json";
    {
        // Held in an inner scope so that the later atPath has to read the file instead of
        // returning this same store.
        auto store = UserDefaults::atPath(file);
        store->set("countIn", 3);
        store->set("hideDock", true);
        store->removeAll();
        EXPECT_TRUE(store->keys().empty());
        EXPECT_TRUE(store->synchronize());
    }
    // A new process reads nothing back.
    EXPECT_TRUE(UserDefaults::atPath(file)->keys().empty());
}

TEST(UserDefaultsTest, KeysAreNeverPaths) {
    TempDir dir;
    auto defaults = UserDefaults::atPath(dir / "store" / "prefs.json");
    defaults->set("../../escape", "x");
    defaults->set("/etc/passwd", "y");
    defaults->set("workspace-a/b", "z");
    // The slashes and dots stay inside the JSON as member names: the only entries on disk are the
    // folder and its one file.
    EXPECT_EQ(filesIn(dir.path()), (std::vector<fs::path>{"store", "store/prefs.json"}));
    EXPECT_EQ(UserDefaults::atPath(dir / "store" / "prefs.json")->stringValue("../../escape"), "x");
}

TEST(UserDefaultsTest, SuiteNamesMustBeSinglePlainComponents) {
    TempDir dir;
    // Redirects the user folders into the temporary directory while this object lives, so suite()
    // does not touch the real preferences.
    UserFolders::ScopedOverride folders(
        {dir.path(), dir / "Videos", dir / "data", dir / "config", dir / "tmp"});
    for (auto bad : {"", "..", ".hidden", "a/b", "../x", "a b", "x\n"}) {
        EXPECT_EQ(UserDefaults::suite(bad), nullptr) << bad;
    }
    auto suite = UserDefaults::suite("build.tarsel.quorvia.tests");
    // Must stop the test on a null result, since the pointer is dereferenced next.
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->filePath(), dir / "config" / "Quorvia" / "build.tarsel.quorvia.tests.json");
    suite->set("k", true);
    // The missing folders are created and the file is written by set() itself, without a call to
    // synchronize().
    EXPECT_TRUE(fs::exists(dir / "config" / "Quorvia" / "build.tarsel.quorvia.tests.json"));
}

TEST(UserDefaultsTest, AnUnreadableFileReadsEmptyAndIsMovedAsideWhole) {
    TempDir dir;
    // Only about 200,000 bytes, far below the size bound, so it has to be turned down for its
    // nesting: 100,000 open arrays could exhaust the stack of a recursive parser.
    const auto deep = R"({"k": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Well formed, but more than any preferences file the program writes: parsing it would take several
    // times its size in memory at every start.
    const auto huge = R"({"k": ")" + std::string(4 * 1024 * 1024, 'a') + "\"}";
    // After the text that is not JSON come two valid documents whose root is not an object, then a
    // number too large for a double, whose maximum is about 1.8e308.
    const std::string contents[] = {"{not json", "[1, 2]", "\"text\"", "{\"k\": 1e400}", deep, huge};
    // The first file set aside gets the bare suffix and later ones count up from 2, so no earlier
    // file is overwritten.
    const char* asides[] = {"broken.json.unreadable",   "broken.json.unreadable-2",
                            "broken.json.unreadable-3", "broken.json.unreadable-4",
                            "broken.json.unreadable-5", "broken.json.unreadable-6"};
    for (std::size_t i = 0; i < std::size(contents); ++i) {
        // Cut to 20 characters because the last entry is over 4 MiB long.
        SCOPED_TRACE(contents[i].substr(0, 20));
        auto file = dir / "broken.json";
        writeFileAtomically(file, contents[i]);
        LogCapture logs;
        {
            auto defaults = UserDefaults::atPath(file);
            EXPECT_TRUE(defaults->keys().empty());
            // The move happens while the store is being opened, before anything is written.
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(readText(dir / asides[i]), contents[i]);
            EXPECT_TRUE(logs.containsSubstring("[UserDefaults] Cannot read " + file.string() + ": "))
                << logs.dump();
            EXPECT_TRUE(logs.contains("[UserDefaults] Moved the unreadable file aside to " +
                                      (dir / asides[i]).string()))
                << logs.dump();
            // Writes a new file under the original name, which shows that the store is usable
            // after the move. The next round then overwrites that file with its own bad contents.
            defaults->set("k", 1);
        }
        EXPECT_EQ(UserDefaults::atPath(file)->integerValue("k"), 1);
    }
    // Every earlier file is still there, untouched.
    for (std::size_t i = 0; i < std::size(contents); ++i) {
        EXPECT_EQ(readText(dir / asides[i]), contents[i]);
    }
}

// What the store reads differently from what the file says is told once for each value; a file within the
// size bound is read whole.
TEST(UserDefaultsTest, AFileIsReadWithinItsBoundAndAnIntegerBeyondTheRangeIsToldOnce) {
    TempDir dir;
    auto file = dir / "prefs.json";
    struct Case {
        const char* name;
        std::string contents;
        std::vector<std::string> logged;
        std::size_t keys;
    };
    // 12 characters before the text and 2 after it give 4 MiB - 16 + 14, so the file is 2 bytes
    // short of 4 MiB.
    const std::string justWithin = R"({"script": ")" + std::string(4 * 1024 * 1024 - 16, 'a') + "\"}";
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer, and is read without a
    // message; 2^63 is the first value beyond. 2^63 + 1 has no exact double and rounds to 2^63, so
    // both messages of the third case show the same number. A value inside an array is reported
    // under its top-level key, here "b".
    const Case cases[] = {
        {"plain integers", R"({"countIn": 9, "max": 9223372036854775807})", {}, 2},
        {"an integer beyond the range",
         R"({"countIn": 18446744073709551615, "other": 2})",
         {"[UserDefaults] \"countIn\" holds 18446744073709551615, beyond the integer range: read as the "
          "double "
          "1.8446744073709552e+19"},
         2},
        {"two of them, one in an array",
         R"({"a": 9223372036854775808, "b": [1, 9223372036854775809]})",
         {"[UserDefaults] \"a\" holds 9223372036854775808, beyond the integer range: read as the double "
          "9.223372036854776e+18",
          "[UserDefaults] \"b\" holds 9223372036854775809, beyond the integer range: read as the double "
          "9.223372036854776e+18"},
         2},
        {"a file just within the bound", justWithin, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileAtomically(file, c.contents);
        LogCapture logs;
        {
            auto defaults = UserDefaults::atPath(file);
            EXPECT_EQ(defaults->keys().size(), c.keys);
            // Compares the whole list of messages, after the keys have been read, so a repeated or
            // an extra one fails too.
            EXPECT_EQ(logs.texts(), c.logged);
        }
        // Opening and reading must not rewrite the file, or the original integers would be lost to
        // their rounded doubles.
        EXPECT_EQ(readText(file), c.contents) << "the file stays as it was";
    }
}

TEST(UserDefaultsTest, KeysThatAreNotUtf8AreRefusedWhenStored) {
    TempDir dir;
    auto file = dir / "prefs.json";
    auto defaults = UserDefaults::atPath(file);
    // Gives the file known contents, so the comparison below can show that a refused set() does
    // not write.
    ASSERT_TRUE(defaults->set("kept", 1));
    const auto before = readText(file);
    LogCapture logs;
    EXPECT_FALSE(defaults->set("user-\xff", 1));
    // The bad key sits in a dictionary inside an array, so the check has to descend into nested
    // values. Text values with such bytes are stored tagged, but keys are refused.
    EXPECT_FALSE(defaults->set("nested", DefaultsValue::Array{DefaultsValue::Dictionary{{"a\xc3", true}}}));
    EXPECT_EQ(defaults->keys(), std::vector<std::string>{"kept"});
    EXPECT_EQ(readText(file), before);
    EXPECT_EQ(logs.count("[UserDefaults] Refused to store a value: a key is not valid UTF-8"), 2u)
        << logs.dump();
}

TEST(UserDefaultsTest, EntriesThatDoNotDecodeAreSkipped) {
    TempDir dir;
    auto file = dir / "mixed.json";
    // One usable entry stands beside a null, data with characters outside the base64 alphabet, and
    // a tagged double that holds a bare number. A bad entry costs only itself and not the whole
    // file.
    writeFileAtomically(
        file, R"({"good": 1, "null": null, "badData": {"$data": "%%%"}, "badDouble": {"$double": 1}})");
    auto defaults = UserDefaults::atPath(file);
    EXPECT_EQ(defaults->keys(), std::vector<std::string>{"good"});
}

TEST(UserDefaultsTest, AFailedWriteIsReportedAndRetriedBySynchronize) {
    TempDir dir;
    // A plain file where the folder should be makes every write fail, whatever the privileges.
    auto folder = dir / "folder";
    writeFileAtomically(folder, "in the way");
    auto defaults = UserDefaults::atPath(folder / "prefs.json");
    LogCapture logs;
    defaults->set("k", 1);
    EXPECT_EQ(defaults->integerValue("k"), 1); // kept in memory
    EXPECT_FALSE(defaults->synchronize());
    EXPECT_TRUE(logs.containsSubstring("[UserDefaults] Cannot write " + (folder / "prefs.json").string()))
        << logs.dump();
    // With the plain file out of the way, synchronize() can create the folder and write the value
    // still held in memory.
    fs::remove(folder);
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "prefs.json")), (nlohmann::json{{"k", 1}}));
}

TEST(UserDefaultsDeathTest, ACrashMidWriteKeepsThePreviousFile) {
    // Forked in place, so the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    auto file = dir / "prefs.json";
    UserDefaults::atPath(file)->set("k", "old");
    auto before = readText(file);

    // The statement runs in a forked child, so the hook is installed there only and later writes
    // in this process are unaffected. It kills the child once the temporary file is complete but
    // before it replaces the old one.
    EXPECT_EXIT(
        {
            setAtomicWriteHookForTesting([](const fs::path&) { std::raise(SIGKILL); });
            UserDefaults::atPath(file)->set("k", "new");
        },
        testing::KilledBySignal(SIGKILL), "");

    // The old file is intact and the finished temporary is left beside it.
    EXPECT_EQ(readText(file), before);
    auto files = filesIn(dir.path());
    // Must stop the test on a mismatch, because files[1] is used below. Sorting puts "prefs.json"
    // before the longer name that starts with it.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "prefs.json");
    EXPECT_TRUE(files[1].string().starts_with("prefs.json.tmp.")) << files[1];
    EXPECT_EQ(nlohmann::json::parse(readText(dir / files[1]))["k"], "new");

    // A new process reads the old value and can write again.
    auto store = UserDefaults::atPath(dir / "sub" / ".." / "prefs.json");
    // The leftover temporary file is ignored: only the file under the real name counts.
    EXPECT_EQ(store->stringValue("k"), "old");
}

TEST(UserDefaultsTest, IsSafeForConcurrentUse) {
    TempDir dir;
    auto defaults = UserDefaults::atPath(dir / "prefs.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // The key holds both the thread and the round, so 4 threads times 25 rounds give
                // 100 distinct keys. The read that follows asks for a neighbour's key that may not
                // be there yet, so its result is ignored.
                defaults->set(fmt::format("t{}-{}", t, i), i);
                (void)defaults->integerValue(fmt::format("t{}-{}", (t + 1) % 4, i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(defaults->keys().size(), 100u);
    // The file must hold all 100 keys as well, so a write carrying an older state must not land on
    // top of a newer one.
    EXPECT_EQ(nlohmann::json::parse(readText(dir / "prefs.json")).size(), 100u);
}

} // namespace
} // namespace qv
