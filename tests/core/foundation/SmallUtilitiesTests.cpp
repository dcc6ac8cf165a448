#include "core/foundation/Color.h"
#include "core/foundation/DirectoryListing.h"
#include "core/foundation/PercentString.h"
#include "core/foundation/WidgetDragGate.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Action = WidgetDragGate::DragAction;

TEST(WidgetDragGate, ASmallJitterPassesAndARealDragBeginsOnceThenSwallows) {
    WidgetDragGate gate;
    gate.mouseDown({100, 100}, true);
    EXPECT_EQ(gate.evaluate({101, 102}), Action::pass);      // about 2.24 pt
    EXPECT_EQ(gate.evaluate({103, 100}), Action::beginDrag); // exactly 3 pt begins the drag
    EXPECT_TRUE(gate.isDragging);
    EXPECT_EQ(gate.evaluate({100, 100}), Action::swallow);
    EXPECT_EQ(gate.evaluate({400, 400}), Action::swallow);
    EXPECT_TRUE(gate.mouseUp());
    EXPECT_EQ(gate.start, std::nullopt);
    EXPECT_FALSE(gate.canDrag);
    EXPECT_FALSE(gate.isDragging);

    gate.mouseDown({0, 0}, true);
    EXPECT_EQ(gate.evaluate({2.9, 0}), Action::pass);
    EXPECT_FALSE(gate.mouseUp()); // a click: the control under the pointer acts
}

TEST(WidgetDragGate, WithoutCanDragOrAPressEveryEventPasses) {
    WidgetDragGate gate;
    EXPECT_EQ(gate.evaluate({50, 50}), Action::pass); // no press recorded
    gate.mouseDown({0, 0}, WidgetDragGate::canStartDrag(true, true, false));
    for (double d : {3.0, 30.0, 3000.0}) {
        EXPECT_EQ(gate.evaluate({d, d}), Action::pass);
    }
    EXPECT_FALSE(gate.mouseUp());
    EXPECT_TRUE(WidgetDragGate::canStartDrag(true, true, true));
    EXPECT_FALSE(WidgetDragGate::canStartDrag(false, true, true));
    EXPECT_FALSE(WidgetDragGate::canStartDrag(true, false, true));
}

TEST(ColorFromHex, Table) {
    const Rgba brand{233 / 255.0, 51 / 255.0, 85 / 255.0, 1.0};
    const std::vector<std::pair<std::string, std::optional<Rgba>>> cases = {
        {"#E93355", brand},         {"E93355", brand},
        {"e93355", brand},          {"#E9335580", Rgba{brand.red, brand.green, brand.blue, 128 / 255.0}},
        {"#FFF", std::nullopt},     {"GHIJKL", std::nullopt},
        {"12345z", std::nullopt}, // only part of it is hexadecimal
        {"0xE933", std::nullopt},   {"#E933558", std::nullopt},
        {"##E93355", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(colorFromHex(text), expected) << text;
    }
}

TEST(PercentString, RoundsToWholePercentsInTheCurrentLocale) {
    const std::vector<std::pair<double, std::string>> cases = {
        {42.4, "42%"}, {100, "100%"}, {0, "0%"},    {99.6, "100%"},
        {42.5, "42%"}, {43.5, "44%"}, {-0.4, "0%"}, {-5, "-5%"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(percentString(value), expected) << value;
    }
    EXPECT_EQ(percentString(std::numeric_limits<double>::quiet_NaN()), "0%");
    EXPECT_EQ(percentString(std::numeric_limits<double>::infinity()), "0%");

    // A locale with digit grouping groups the number.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    EXPECT_EQ(percentString(12345.0), "12.345%");
    std::locale::global(previous);
}

TEST(UrlsWithExtension, KeepsExactExtensionsOneLevelDeepIncludingHiddenEntries) {
    std::string pattern = (fs::temp_directory_path() / "qv-urls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    for (const char* name : {"a.json", "b.JSON", "c.json.tmp", ".hidden.json", ".json", "d.txt"}) {
        std::ofstream(dir / name) << "x";
    }
    fs::create_directories(dir / "sub.json");
    std::ofstream(dir / "sub.json" / "nested.json") << "x";

    auto urls = urlsWithExtension("json", dir);
    ASSERT_TRUE(urls.has_value());
    std::vector<std::string> names;
    for (const auto& url : *urls) {
        EXPECT_EQ(url.parent_path(), dir);
        names.push_back(url.filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.json", "a.json", "sub.json"}));

    EXPECT_EQ(urlsWithExtension("json", dir / "missing"), std::nullopt);
    EXPECT_EQ(urlsWithExtension("json", dir / "a.json"), std::nullopt);
    fs::remove_all(dir);
}

} // namespace
} // namespace qv
