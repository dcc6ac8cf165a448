// The uploads window's pages under Qt's offscreen platform: what each row shows, the pill buttons' marks, and
// the links the completed tab opens (through an opener whose handler records what it was given).

#include "coreui/Environment.h"
#include "platform/async/Clock.h"
#include "platform/desktop/URLOpener.h"
#include "support/TempDir.h"
#include "support/ui/QtTestApp.h"
#include "uploads/CompletedView.h"
#include "uploads/FailedView.h"
#include "uploads/InProgressView.h"
#include "uploads/InfoView.h"
#include "uploads/UploadViewDataSource.h"
#include "uploads/UploadsView.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

namespace qv {
namespace {

using Kind = InfoRow::Kind;

// Searches the row at every depth and skips labels without text, so tests need not know how a row
// is laid out.
std::vector<std::string> texts(const QWidget* row) {
    std::vector<std::string> result;
    for (const QLabel* label : row->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            result.push_back(label->text().toStdString());
        }
    }
    return result;
}

// Matches a label's whole text, not a part of it: "share-a" is not found in a label that reads
// "ShareID: share-a".
bool has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Rows carry the recording's uuid as their object name. The result is null when there is no such
// row, and most callers use it unchecked, so the row has to exist by then.
QWidget* row(const UploadsListPage* page, const std::string& uuid) {
    return page->rowsContainer()->findChild<QWidget*>(QString::fromStdString(uuid));
}

// Delivers a press and a release straight to the widget, so both are handled before this returns.
// The release reports no button as held, as Qt does once the button is up. The widget must not be
// null.
void click(QWidget* widget) {
    const QPointF centre = QRectF(widget->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, centre, widget->mapToGlobal(centre), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, widget->mapToGlobal(centre), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
}

TEST(UploadsPagesTests, TabsKeepTheirRawValuesTitlesAndSymbols) {
    EXPECT_EQ(uploadTab(2), UploadTab::completed);
    // The four tabs have the raw values 0 to 3, so 4 and -1 are the nearest values outside the
    // range and must give no tab.
    EXPECT_EQ(uploadTab(4), std::nullopt);
    EXPECT_EQ(uploadTab(-1), std::nullopt);
    std::vector<std::string> titles;
    for (UploadTab tab : kUploadTabs) {
        titles.emplace_back(title(tab));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Information", "In Progress", "Completed", "Failed"}));
    EXPECT_EQ(symbolName(UploadTab::failed), "exclamationmark.circle.fill");
}

TEST(UploadsPagesTests, InformationRowsFollowTokenAndNetwork) {
    const InfoRow reauth{Kind::reauthenticate, "Re-Authenticate to continue uploading"};
    const InfoRow connectionTip{Kind::tip, "A stable connection is required for uploads."};
    const InfoRow noConnection{Kind::notice,
                               "You don't have a connection. A stable connection is required for uploads."};
    const InfoRow firewall{Kind::tip, "Using a Firewall \u2013 Allow Quorvia."};
    const InfoRow vpnTip{Kind::tip, "Using a VPN \u2013 check it's not blocking uploads."};
    const InfoRow vpnNotice{Kind::notice,
                            "You are connected to a VPN \u2013 check it's not blocking uploads."};
    // The inputs in the order InfoView::rows takes them: signed in, a network monitor present, a
    // usable connection, and another flag that turns the VPN tip into a notice.
    struct Case {
        bool token, monitor, usable, other;
        std::vector<InfoRow> rows;
    };
    // A lost token puts one row in front and leaves the rest alone. In the last case there is no
    // monitor, and that outweighs the two flags after it: no connection is reported and the VPN
    // row stays a tip.
    for (const Case& c : {Case{true, true, true, false, {connectionTip, firewall, vpnTip}},
                          Case{false, true, true, false, {reauth, connectionTip, firewall, vpnTip}},
                          Case{true, true, false, false, {noConnection, firewall, vpnTip}},
                          Case{true, true, true, true, {connectionTip, firewall, vpnNotice}},
                          Case{true, false, true, true, {noConnection, firewall, vpnTip}}}) {
        EXPECT_EQ(InfoView::rows(c.token, c.monitor, c.usable, c.other), c.rows)
            << c.token << c.monitor << c.usable << c.other;
    }
}

TEST(UploadsPagesTests, TheInformationPageFollowsTheTokenWhileShown) {
    auto model = UploadViewDataSource::create();
    Observable<bool> token(true);
    InfoView view(model, token);
    EXPECT_EQ(view.shownRows().front().kind, Kind::notice); // no monitor: no connection
    token.set(false);
    // Lets pending events run so the page can catch up with the token before its rows are read.
    settleEvents();
    EXPECT_EQ(view.shownRows().front().kind, Kind::reauthenticate);
    ASSERT_NE(view.findChild<QPushButton*>("reauthenticate"), nullptr);
    click(view.findChild<QPushButton*>("reauthenticate")); // no API service: nothing happens
    token.set(true);
    settleEvents();
    // A hidden button would still be found, so this checks that it is gone from the page.
    EXPECT_EQ(view.findChild<QPushButton*>("reauthenticate"), nullptr);
}

TEST(UploadsPagesTests, InProgressRowsShowCountsTracksAndRetryDelayed) {
    RecordingUploadSummary busy;
    busy.uuid = "BUSY";
    busy.shareId = "sh-1";
    // Parts being uploaded are shown as pending too: 3 + 2 gives the "5 pending" expected below,
    // and with the 4 uploaded ones the total of 9.
    busy.pendingCount = 3;
    busy.uploadingCount = 2;
    busy.uploadedCount = 4;
    busy.totalCount = 9;
    busy.backoffCount = 1;
    busy.cameraUploaded = busy.cameraTotal = 2;
    busy.audioUploaded = 2;
    busy.audioTotal = 5;
    RecordingUploadSummary delayed;
    delayed.uuid = "DELAYED";
    // All four parts are waiting and none is uploading, which is the state that offers the retry.
    // There is no share id, so the row falls back to the uuid.
    delayed.pendingCount = delayed.totalCount = delayed.backoffCount = delayed.screenTotal = 4;
    auto model = UploadViewDataSource::create();
    InProgressView view(model);
    EXPECT_TRUE(view.page()->showsEmptyState());
    // Setting the observable directly stands in for a load, so the page can be tested without a
    // queue.
    model->inProgressRecordings.set({busy, delayed});
    settleEvents();
    ASSERT_FALSE(view.page()->showsEmptyState());

    const auto busyTexts = texts(row(view.page(), "BUSY"));
    for (const char* text : {"ShareID: sh-1", "4/9 uploaded", "5 pending", "1 delayed",
                             "Waiting for connection", "Camera:", "2/2", "Audio:", "2/5"}) {
        EXPECT_TRUE(has(busyTexts, text)) << text << ::testing::PrintToString(busyTexts);
    }
    // No screen total was set, and a track without parts gets no label.
    EXPECT_FALSE(has(busyTexts, "Screen:"));
    // One of three pending parts is delayed and two are uploading, so work is still going on and
    // no retry is offered.
    EXPECT_EQ(row(view.page(), "BUSY")->findChild<PillButton*>(), nullptr);
    EXPECT_TRUE(has(texts(row(view.page(), "DELAYED")), "UUID: DELAYED"));
    EXPECT_NE(row(view.page(), "DELAYED")->findChild<PillButton*>(), nullptr);

    struct Case {
        std::int64_t pending, uploading, backoff;
        bool offered;
    };
    // The retry needs at least one delayed part, every pending part delayed, and nothing
    // uploading. With 5 pending and 4 delayed, one part can still go ahead by itself; with 2
    // pending and 0 delayed there is no wait to cut short.
    for (const Case& c :
         {Case{4, 0, 4, true}, Case{4, 1, 4, false}, Case{5, 0, 4, false}, Case{2, 0, 0, false}}) {
        RecordingUploadSummary s;
        s.pendingCount = c.pending;
        s.uploadingCount = c.uploading;
        s.backoffCount = c.backoff;
        EXPECT_EQ(InProgressView::offersRetryDelayed(s), c.offered) << c.pending << c.uploading << c.backoff;
    }
}

TEST(UploadsPagesTests, EachPillIsDisabledOnlyWhileItsOwnOperationRuns) {
    auto model = UploadViewDataSource::create();
    FailedView view(model);
    // A is titled by its share id; B has none and shows its uuid instead.
    model->failedRecordings.set({FailedRecordingSummary{"A", "share-a", 2, 40, std::nullopt},
                                 FailedRecordingSummary{"B", std::nullopt, 1, 1, std::nullopt}});
    settleEvents();
    EXPECT_TRUE(has(texts(row(view.page(), "A")), "share-a"));
    EXPECT_TRUE(has(texts(row(view.page(), "A")), "2 of 40 parts failed"));
    EXPECT_TRUE(has(texts(row(view.page(), "B")), "B"));

    // Marks A as being retried without starting a retry, so the state holds for as long as the
    // checks need it.
    model->retryingRecordings.set({"A"});
    settleEvents();
    // Looks the button up afresh on each call, so no pointer has to survive an update of the rows.
    const auto pill = [&](const char* uuid, const char* name) {
        return row(view.page(), uuid)->findChild<PillButton*>(name);
    };
    EXPECT_FALSE(pill("A", "retry")->isEnabled());
    EXPECT_TRUE(pill("A", "retry")->isRunning());
    // The mark belongs to one operation on one recording: A can still be deleted while it is being
    // retried, and B is not affected.
    EXPECT_TRUE(pill("A", "delete")->isEnabled());
    EXPECT_TRUE(pill("B", "retry")->isEnabled());
    EXPECT_TRUE(pill("B", "delete")->isEnabled());
    model->retryingRecordings.set({});
    settleEvents();
    EXPECT_TRUE(pill("A", "retry")->isEnabled());
}

// A handler in place of the browser that appends each URL it is given to a file.
class RecordingOpener {
public:
    // Writes a small shell script and hands it to the opener as its handler. The URL is an
    // argument to printf and not its format, so escapes such as %2F reach the file unchanged.
    RecordingOpener() {
        script_ = dir_ / "open";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before anything runs it.
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (dir_ / "opened").string()
                               << "\"\n";
        // A newly written file is not executable, and the opener could not start it without this.
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        opener_ = std::make_unique<URLOpener>(script_);
    }
    // Still owned by this object, which therefore has to outlive the links and views that use the
    // pointer.
    const URLOpener* opener() const { return opener_.get(); }
    // Until the handler has run there is no file; the stream then fails to open and the result is
    // empty, which waitFor can poll without a special case.
    std::vector<std::string> opened() const {
        std::ifstream in(dir_ / "opened");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    /// Waits for the handler (a child process) to have recorded `count` URLs.
    std::vector<std::string> waitFor(std::size_t count) const {
        // Waits for at least `count`, so a URL opened once too often also ends the wait and shows
        // up in the caller's comparison.
        runUntil([&] { return opened().size() >= count; });
        return opened();
    }

private:
    // Declared first because the script's path is built from it; it is also destroyed last, after
    // the opener.
    TempDir dir_{"qv-uploads-opener"};
    std::filesystem::path script_;
    std::unique_ptr<URLOpener> opener_;
};

TEST(UploadsPagesTests, ShareLinksKeepTheIdOneSegmentOnTheShareHost) {
    struct Case {
        bool development;
        std::string shareId;
        std::optional<std::string> url;
    };
    // Slashes, question marks and the like are escaped, so an id cannot add path segments or a
    // query. Dots are not escaped, so an id of just ".." would still mean the parent path; it
    // gives no link, and neither does an empty id.
    for (const Case& c : {Case{false, "abc123", "https://quorvia.app/share/abc123"},
                          Case{true, "abc123", "https://dev.quorvia.app/share/abc123"},
                          Case{false, "../../account", "https://quorvia.app/share/..%2F..%2Faccount"},
                          Case{false, "x?next=https://evil.example",
                               "https://quorvia.app/share/x%3Fnext%3Dhttps%3A%2F%2Fevil.example"},
                          Case{false, "a b\"<c>", "https://quorvia.app/share/a%20b%22%3Cc%3E"},
                          Case{false, "..", std::nullopt}, Case{false, "", std::nullopt}}) {
        UploadsLinks links;
        links.developmentBuild = c.development;
        EXPECT_EQ(links.shareLink(c.shareId), c.url) << c.shareId;
    }
}

TEST(UploadsPagesTests, TheCompletedTabOpensShareLinksAndTheDashboard) {
    RecordingOpener browser;
    ManualClock clock;
    auto model = UploadViewDataSource::create(&clock);
    UploadsLinks links;
    links.opener = browser.opener();
    links.developmentBuild = false;
    // The dashboard link is this endpoint with /workspaces added, while share links ignore it and
    // go to the share host.
    links.websiteEndpoint = [] {
        return std::string("http://127.0.0.1:9/site");
    };

    CompletedView view(model, links);
    ASSERT_TRUE(view.page()->showsEmptyState());
    click(view.findChild<QPushButton*>("openDashboard"));
    // The handler is a separate process, so its first line has to be in the file before the next
    // click; otherwise the two URLs could land in either order and the index below would be
    // unreliable.
    EXPECT_EQ(browser.waitFor(1), (std::vector<std::string>{"http://127.0.0.1:9/site/workspaces"}));

    // Taken from the clock the model uses, so an age of 300 seconds reads as exactly "5 minutes
    // ago".
    const Date now = Date::now(clock);
    model->completedUploads.set({Upload{std::nullopt, "A", now.addingSeconds(-300), "{}", "id/../x y"},
                                 Upload{std::nullopt, "B", now.addingSeconds(-3600), "{}", std::nullopt}});
    settleEvents();
    EXPECT_TRUE(has(texts(row(view.page(), "A")), "id/../x y"));
    EXPECT_TRUE(has(texts(row(view.page(), "A")), "**Created:** 5 minutes ago"));
    // Without a share id the row has no such label, and so nothing to click.
    EXPECT_EQ(row(view.page(), "B")->findChild<QLabel*>("shareId"), nullptr);
    click(row(view.page(), "A")->findChild<QLabel*>("shareId"));
    const auto opened = browser.waitFor(2);
    ASSERT_EQ(opened.size(), 2u);
    // The label shows the id as it is, while the link has it escaped: both slashes become %2F and
    // the space %20.
    EXPECT_EQ(opened[1], "https://quorvia.app/share/id%2F..%2Fx%20y");
}

TEST(UploadsPagesTests, WithoutItsServicesTheWindowSaysSoInRed) {
    auto model = UploadViewDataSource::create();
    UploadsView view;
    // Has to come before resolveServices, which then finds a null queue service and puts up the
    // message in place of the pages.
    setEnvironment<SQLiteServiceKey>(&view, nullptr);
    view.resolveServices();
    auto* label = view.findChild<QLabel*>("servicesNotAvailable");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Services not available");
    EXPECT_EQ(label->palette().color(QPalette::WindowText).red(), 0xFF);
    // No pages are built in this state, so nothing can act on the absent service.
    EXPECT_EQ(view.content(), nullptr);
}

} // namespace
} // namespace qv
